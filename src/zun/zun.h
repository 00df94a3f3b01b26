/* The C interface of the bridge library libzun.so.
 *
 * The launcher loads the library with dlopen and binds these three functions by name. All texts
 * are NUL-terminated UTF-8, copied on receipt; neither side frees the other's memory, and nothing
 * is thrown across these functions. */
#ifndef ZUN_ZUN_H
#define ZUN_ZUN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Asks the launcher's page to evaluate one JavaScript expression and returns its value as text
 * ("" for any falsy value or when the page gave no answer). The answer stays owned by the
 * launcher and valid until the next call. Called only on the bridge thread; blocks until the
 * page has answered or the launcher has given up. */
typedef const char* (*zun_page_callback)(void* callback_context, const char* expression);

/* Stores the callback, starts the bridge thread and returns once it takes commands (or once it
 * has ended without taking any: then every later command is only logged). A second call while
 * the bridge runs changes nothing. Always returns 0; the result carries no meaning and callers
 * ignore it. Any thread. */
int zun_init(zun_page_callback page_callback, void* callback_context);

/* Queues one command text ("name|argument") for the bridge thread and returns at once; no
 * result. Before zun_init, after zun_shutdown or when the bridge could not start, the command
 * is only logged. Any thread. */
void zun_command(const char* command);

/* Stops the bridge thread, waiting at most 5 seconds for it; a thread still busy after that is
 * abandoned and asks the page nothing more. Without a running bridge it does nothing. Always
 * returns 0; the result carries no meaning and callers ignore it. Any thread. */
int zun_shutdown(void);

typedef int (*zun_init_fn)(zun_page_callback, void*);
typedef void (*zun_command_fn)(const char*);
typedef int (*zun_shutdown_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
