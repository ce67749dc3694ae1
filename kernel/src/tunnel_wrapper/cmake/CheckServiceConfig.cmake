# Script mode: cmake -DCONFIG_FILE=<json> [-DSEED=<text>] [-DPREFIX=<text>] -P CheckServiceConfig.cmake
include(${CMAKE_CURRENT_LIST_DIR}/CheckBuildSettings.cmake)
protect_check_service_config("${CONFIG_FILE}")
if(DEFINED SEED)
  protect_check_text_setting(PROTECT_CONFIG_SEED "${SEED}" 11)
endif()
if(DEFINED PREFIX)
  protect_check_text_setting(PROTECT_PROPERTIES_PREFIX "${PREFIX}" 15)
endif()
