/*
 * The desktop window module's C interface.
 *
 * The launcher loads the module (libwagbury_window.so) with dlopen at run time,
 * so that browser mode and machines without the GUI libraries never need it.
 * Everything crosses this boundary as plain C: the module is built against
 * WebKitGTK, the launcher against nothing of it.
 *
 * Threading: every function must be called on the thread that called
 * wb_init (the launcher's main thread). The bridge callback is invoked on that
 * same thread, from inside wb_run, so it may call wb_open_window itself.
 */
#ifndef WAGBURY_WINDOW_API_H
#define WAGBURY_WINDOW_API_H

#ifdef __cplusplus
extern "C" {
#endif

#define WB_WINDOW_ABI_VERSION 1

typedef struct wb_window_options {
    const char *title;
    const char *url;
    int width;
    int height;
    int min_width;
    int min_height;
    int resizable;      /* non-zero: the user may resize the window */
    int confirm_close;  /* non-zero: closing asks "quit?" first */
    int bridge;         /* non-zero: the page gets window.wagbury (see below) */
} wb_window_options;

/*
 * Called when a page of a bridged window calls one of the bridge methods.
 * `op` is "open_help", "open_url" or "open_window"; `arg1` and `arg2` are the
 * method's arguments as text (NULL when not given).
 */
typedef void (*wb_bridge_fn)(void *user, const char *op, const char *arg1, const char *arg2);

/* The ABI version the module was built with; the launcher refuses others. */
typedef int (*wb_abi_version_fn)(void);
/* Initialises the GUI toolkit. Returns 0 on success, non-zero when no display
 * can be opened. */
typedef int (*wb_init_fn)(void);
/* Installs the bridge callback used by windows created with bridge != 0. */
typedef void (*wb_set_bridge_fn)(wb_bridge_fn fn, void *user);
/* Creates and shows a window. The first window created is the main window:
 * when it closes, wb_run returns. Returns 0 on success. */
typedef int (*wb_open_window_fn)(const wb_window_options *opts);
/* Sets the application icon from an image file. Returns 0 on success,
 * non-zero when the file was rejected (the caller then goes on without one). */
typedef int (*wb_set_icon_fn)(const char *path);
/* Runs the window loop until the main window has closed. */
typedef void (*wb_run_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* WAGBURY_WINDOW_API_H */
