#ifndef PROTECT_H
#define PROTECT_H

/* Network protection client library: start protection with a JSON configuration, stop it, and read
 * the text of the last failure. Every function may be called from any thread; calls are serialised. */

#if defined(__GNUC__)
#define PROTECT_API __attribute__((visibility("default")))
#else
#define PROTECT_API
#endif

/* Result codes of protect_start. */
#define PROTECT_OK 0
#define PROTECT_ERR_INVALID_CONFIG 1001  /* not JSON text whose top value is an object */
#define PROTECT_ERR_ALREADY_STARTED 1004 /* a session is running */
#define PROTECT_ERR_START_FAILED 1009    /* see protect_error() */

#ifdef __cplusplus
extern "C" {
#endif

/* config: NUL-terminated UTF-8 JSON object, for example {"access_key":"...","log_enabled":true}.
 * Returns when protection is up (0) or has failed. */
PROTECT_API int protect_start(const char* config);
/* Stops protection; harmless without a session. Always 0. */
PROTECT_API int protect_stop(void);
/* UTF-8 text of the last failure, "" when none; never null. Any thread; valid until the same thread
 * calls protect_error again (or ends). */
PROTECT_API const char* protect_error(void);

#ifdef __cplusplus
}
#endif

#endif
