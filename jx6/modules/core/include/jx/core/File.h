#pragma once

#include "jx/core/Binary.h"
#include "jx/core/String.h"

namespace jx::core {

// Whole-file and path functions. Every path is normalised first (each backslash becomes "/") and
// handed to the operating system as UTF-8. None throws: failure is the return value. modeFlags is 0 or
// RandomAccessFile::NoFollow (a symbolic link as the last component fails the call).
class File {
  public:
    static String normalizePath(const String& path);

    // The whole file; empty on failure. Takes no lock.
    static Binary readFile(const String& path, int modeFlags = 0);
    // Create or truncate, write, sync, close. permissions apply to a new file.
    static bool writeFile(const String& path, const Binary& data, int permissions = 0644, int modeFlags = 0);
    // Open or create, append, sync, close. The directory must exist.
    static bool appendFile(const String& path, const Binary& data, int permissions = 0644, int modeFlags = 0);
    static bool deleteFile(const String& path);
    static bool isDirectory(const String& path);
    // Creates every missing directory of the path (permissions before the process mask); true when
    // the whole path is a directory afterwards.
    static bool makeDirectories(const String& path, int permissions = 0777);

    static String separator() { return "/"; }
    // Text before the last "/"; "" when there is none.
    static String directoryOf(const String& path);
    // Text after the last "/"; the whole path when there is none.
    static String fileNameOf(const String& path);
    // Text before the last "."; the whole name when there is none.
    static String baseNameOf(const String& name);

    // The running executable's path from /proc/<pid>/exe; "" when it cannot be read.
    static String executablePath();
    // directoryOf(executablePath()).
    static String applicationDirectory();
};

}  // namespace jx::core
