#ifndef PROTECT_H
#define PROTECT_H

/* Network protection client library.
 *
 * protect_start logs in to the protection service, fetches the application's protected targets and
 * opens a tunnel per target; the application then connects to the targets' local forward ports
 * (normally on 127.0.0.1) instead of to the targets, and its TCP connections and UDP datagrams travel
 * through the tunnels. protect_stop ends that; protect_error says why a start failed.
 *
 * Threads: all three functions may be called from any thread. They share one process-wide lock, held for
 * each call's whole duration, so calls are serialised: a call made while another thread is inside
 * protect_start waits until that start has finished. The tunnels run on a worker thread of the library;
 * no function of the application is ever called back.
 *
 * Files (Linux): the session's storage below $XDG_DATA_HOME/Protect (or $HOME/.local/share/Protect),
 * owner-only; with "log_enabled", daily log files below a private .debug directory in $TMPDIR,
 * $XDG_RUNTIME_DIR or $HOME/.cache/Protect.
 *
 * Link with -lprotect (pkg-config --cflags --libs protect), or find_package(protect) and the target
 * protect::protect. */

#if defined(__GNUC__)
#define PROTECT_API __attribute__((visibility("default")))
#else
#define PROTECT_API
#endif

/* Result codes of protect_start, the only codes it returns. After each failure protect_error returns the
 * text given here. */
#define PROTECT_OK 0 /* protection is up; protect_error returns "" */
/* The configuration is not JSON text whose top value is an object (also: a null pointer);
 * "[SDK] Invalid config JSON". */
#define PROTECT_ERR_INVALID_CONFIG 1001
/* A session is already running and keeps running; "[SDK] Already started". */
#define PROTECT_ERR_ALREADY_STARTED 1004
/* Protection could not be started; nothing is left running. protect_error returns one of:
 *   "Can not create dir: " + the storage directory
 *   "Failed to create client: " + reason        the service refused the account call or could not be
 *   "Failed to update client: " + reason        reached
 *   "Failed to update target list: " + reason
 *   "Target list is empty"                      the access key protects no targets
 *   "[Wrapper] Failed to start worker thread"
 *   "[Wrapper] Init wait failed"
 *   "[SDK] Unexpected failure"
 *   ""   no target's tunnel opened in time, or another process runs a session with the same access key
 *        (each key's storage is locked by the session using it) */
#define PROTECT_ERR_START_FAILED 1009

#ifdef __cplusplus
extern "C" {
#endif

/* Starts protection. config: NUL-terminated UTF-8 text of one JSON object, for example
 *   {"access_key":"50505050727272723838383816161616","log_enabled":true}
 * Keys (every other key is accepted and ignored; a missing or unusable value takes the default):
 *   "access_key"              string, the customer's access key; a number or boolean is taken as its
 *                             text. Default "".
 *   "log_enabled"             boolean, writes debug log files (see Files above). Default false.
 *   "lifecycle_keep_enabled"  boolean, keeps the tunnels while the host application is in the
 *                             background instead of closing them until it returns. Default false.
 *                             (On Linux nothing announces background or foreground; it has no effect.)
 *   "fast_tick_enabled"       boolean, gives up a node that sent nothing for 2 s instead of 4 s and
 *                             moves the tunnel to another. Default false.
 * A boolean key is true for true, a non-zero integer or the string "true" in any case.
 *
 * Blocks until protection is up or has failed: the account calls to the service, then up to 12 seconds
 * for the first target's tunnel (and at most 3 more for the others). Returns a result code above. */
PROTECT_API int protect_start(const char* config);

/* Stops protection: closes every tunnel and forward port and joins the worker thread before it returns.
 * Harmless without a session and when called twice. Clears the text of protect_error. Always 0. */
PROTECT_API int protect_stop(void);

/* UTF-8 text of the last failure of protect_start, "" when there is none (before any call, after a
 * successful start, after protect_stop). Never null. The text belongs to the library: it stays valid
 * until the same thread calls protect_error again or ends, whatever other threads call meanwhile. */
PROTECT_API const char* protect_error(void);

#ifdef __cplusplus
}
#endif

#endif
