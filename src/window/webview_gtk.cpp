// The desktop window module: GTK 3 windows holding a WebKitGTK (4.1) view.
//
// Built as libwagbury_window.so and loaded by the launcher with dlopen, so the
// only things visible from outside are the C functions declared in
// window_api.h. Everything in here runs on the launcher's main thread.
//
// What a window does beyond showing a page:
//  - the main window (the first one opened) ends wb_run when it goes away;
//  - confirm_close asks "quit?" before the window may close;
//  - bridged windows give their pages `window.wagbury`, whose calls arrive
//    here as script messages and are handed to the launcher's callback;
//  - window.open / target=_blank open a plain extra window that stays tied
//    to the opener (print pages write into the window they opened);
//  - links to schemes a web view cannot show (mailto:, tel:, ...) are not
//    followed; the page hands those to the launcher through the bridge.

#include "window/window_api.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define WB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char *kAppName = "Wagbury CRM";
constexpr const char *kQuitQuestion = "Are you sure you want to quit Wagbury CRM?";
constexpr const char *kBridgeName = "bridge";

// Size of the windows pages open for themselves (window.open, target=_blank).
constexpr int kPopupWidth = 900;
constexpr int kPopupHeight = 1000;
constexpr int kPopupMinWidth = 500;
constexpr int kPopupMinHeight = 500;

// Defines window.wagbury in the page before any of its own scripts run.
//
// WebKit builds the view of a window.open popup from its opener's page
// configuration, user scripts and message handlers included, and a script
// message does not say which view sent it. So the script decides here: pages
// opened by another page (window.opener set) and pages of another origin than
// the one the window was opened at get no window.wagbury. Messages carry a
// random per-process key that only this script knows, which turns away posts
// made straight to window.webkit.messageHandlers.bridge by any other page.
// Arguments other than strings are sent as null.
constexpr const char *kBridgeScript = R"JS((function (key, home) {
  if (window.wagbury !== undefined || window.opener) return;
  try {
    var h = new URL(home);
    if (h.protocol === 'file:' ? location.protocol !== 'file:' : location.origin !== h.origin) return;
  } catch (e) {
    return;
  }
  var handler = window.webkit && window.webkit.messageHandlers &&
                window.webkit.messageHandlers.bridge;
  if (!handler) return;
  // Taken now, before the page can replace them.
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var freeze = Object.freeze;
  function text(v) { return typeof v === 'string' ? v : null; }
  function send(op, args) {
    var msg = Object.create(null);
    msg.op = op;
    msg.args = args;
    msg.key = key;
    post(stringify(msg));
  }
  var api = freeze({
    open_help: function () { send('open_help', []); },
    open_url: function (url) { send('open_url', [text(url)]); },
    open_window: function (url, title) { send('open_window', [text(url), text(title)]); }
  });
  Object.defineProperty(window, 'wagbury', {value: api, writable: false, configurable: false});
})(@KEY@, @HOME@);)JS";

// The key bridge messages must carry; made once per process.
const std::string &bridge_key() {
    static const std::string key = [] {
        gchar *a = g_uuid_string_random();
        gchar *b = g_uuid_string_random();
        std::string k = std::string(a) + b;
        g_free(a);
        g_free(b);
        return k;
    }();
    return key;
}

void replace_all(std::string &s, std::string_view from, const std::string &to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

// The bridge script for a window opened at `home_url`. Both values go in as
// JSON string literals, which are valid JavaScript.
std::string bridge_script(const char *home_url) {
    std::string js = kBridgeScript;
    replace_all(js, "@KEY@", nlohmann::json(bridge_key()).dump());
    replace_all(js, "@HOME@",
                nlohmann::json(std::string(home_url ? home_url : ""))
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return js;
}

struct WindowState {
    GtkWidget *window = nullptr;
    WebKitWebView *view = nullptr;
    bool is_main = false;
    bool confirm_close = false;
    bool asking = false;     // the quit question is on screen
    bool track_title = false; // popups take their title from the page
};

bool g_initialised = false;
bool g_main_opened = false;
bool g_main_closed = false;
wb_bridge_fn g_bridge_fn = nullptr;
void *g_bridge_user = nullptr;
std::vector<WindowState *> g_windows;

bool debug_enabled() {
    const char *v = std::getenv("WAGBURY_DEBUG");
    return v != nullptr && *v != '\0';
}

// Schemes a web view navigates to itself. Anything else (mailto:, tel:,
// custom handlers) has nowhere sensible to go inside the window.
bool is_viewable_uri(const char *uri) {
    if (uri == nullptr) return true;
    gchar *scheme = g_uri_parse_scheme(uri);
    if (scheme == nullptr) return true;  // relative or malformed: let WebKit judge
    std::string s(scheme);
    g_free(scheme);
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return s == "http" || s == "https" || s == "file" || s == "about" || s == "data" ||
           s == "blob";
}

// ---- the bridge -----------------------------------------------------------

// Returns the i-th argument when it is a string, otherwise nothing.
const std::string *string_arg(const nlohmann::json &args, std::size_t i) {
    if (!args.is_array() || i >= args.size() || !args[i].is_string()) return nullptr;
    return args[i].get_ptr<const std::string *>();
}

void handle_bridge_message(const char *text) {
    if (g_bridge_fn == nullptr || text == nullptr) return;
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!msg.is_object()) return;
    auto key_it = msg.find("key");
    if (key_it == msg.end() || !key_it->is_string() || *key_it != bridge_key()) return;
    auto op_it = msg.find("op");
    if (op_it == msg.end() || !op_it->is_string()) return;
    const std::string &op = op_it->get_ref<const std::string &>();
    if (op != "open_help" && op != "open_url" && op != "open_window") return;

    nlohmann::json args = nlohmann::json::array();
    if (auto a = msg.find("args"); a != msg.end() && a->is_array()) args = *a;

    const std::string *a1 = nullptr;
    const std::string *a2 = nullptr;
    if (op == "open_url") {
        a1 = string_arg(args, 0);
    } else if (op == "open_window") {
        a1 = string_arg(args, 0);
        a2 = string_arg(args, 1);
    }
    // A string with an embedded NUL would be cut short on the C side; such a
    // thing never comes from a real page, so it is not passed on at all.
    for (const std::string *a : {a1, a2}) {
        if (a != nullptr && a->find('\0') != std::string::npos) return;
    }
    g_bridge_fn(g_bridge_user, op.c_str(), a1 ? a1->c_str() : nullptr, a2 ? a2->c_str() : nullptr);
}

void on_script_message(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer) {
    JSCValue *value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar *text = jsc_value_to_string(value);
    handle_bridge_message(text);
    g_free(text);
}

// A content manager for one window; with `bridge_home` set, the page gets
// the bridge (see kBridgeScript), otherwise nothing is added.
WebKitUserContentManager *new_content_manager(const char *bridge_home) {
    WebKitUserContentManager *manager = webkit_user_content_manager_new();
    if (bridge_home != nullptr) {
        // Connect before registering, so no message can slip past.
        g_signal_connect(manager, "script-message-received::bridge",
                         G_CALLBACK(on_script_message), nullptr);
        webkit_user_content_manager_register_script_message_handler(manager, kBridgeName);
        const std::string source = bridge_script(bridge_home);
        WebKitUserScript *script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    return manager;
}

// ---- windows --------------------------------------------------------------

struct WindowOptions {
    const char *title = nullptr;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool confirm_close = false;
    bool is_main = false;
    bool track_title = false;
};

WindowState *create_window(const WindowOptions &opt, WebKitWebView *view);

gboolean on_delete_event(GtkWidget *, GdkEvent *, gpointer data) {
    auto *st = static_cast<WindowState *>(data);
    if (!st->confirm_close) return FALSE;
    if (st->asking) return TRUE;  // the question is already up
    st->asking = true;
    GtkWidget *dialog = gtk_message_dialog_new(
        GTK_WINDOW(st->window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", kQuitQuestion);
    gtk_window_set_title(GTK_WINDOW(dialog), kAppName);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    st->asking = false;
    return response == GTK_RESPONSE_YES ? FALSE : TRUE;
}

void on_window_destroy(GtkWidget *, gpointer data) {
    auto *st = static_cast<WindowState *>(data);
    std::erase(g_windows, st);
    const bool was_main = st->is_main;
    delete st;
    if (!was_main) return;

    g_main_closed = true;
    // The application is ending: windows the pages opened go with it.
    std::vector<WindowState *> rest = g_windows;
    for (WindowState *w : rest) gtk_widget_destroy(w->window);
    if (gtk_main_level() > 0) gtk_main_quit();
}

void on_title_changed(WebKitWebView *view, GParamSpec *, gpointer data) {
    auto *st = static_cast<WindowState *>(data);
    const gchar *title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(st->window), (title && *title) ? title : kAppName);
}

// window.close() from the page; WebKit only asks for it when the page may
// close its window (i.e. the window was opened by a script).
void on_view_close(WebKitWebView *, gpointer data) {
    auto *st = static_cast<WindowState *>(data);
    gtk_widget_destroy(st->window);
}

void on_ready_to_show(WebKitWebView *, gpointer data) {
    auto *st = static_cast<WindowState *>(data);
    gtk_widget_show_all(st->window);
}

// A page asks for a new window (window.open, target=_blank). The new view is
// created related to the opener so that the two share a web process and the
// opener keeps a working handle on it. It is given a content manager of its
// own, but WebKit may still run the opener's user scripts in it; the bridge
// script itself stays out of such pages (see kBridgeScript).
GtkWidget *on_create(WebKitWebView *view, WebKitNavigationAction *, gpointer) {
    WebKitUserContentManager *manager = new_content_manager(nullptr);
    auto *popup = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                               "related-view", view,
                                               "settings", webkit_web_view_get_settings(view),
                                               "user-content-manager", manager,
                                               nullptr));
    g_object_unref(manager);

    WindowOptions opt;
    opt.title = kAppName;
    opt.width = kPopupWidth;
    opt.height = kPopupHeight;
    opt.min_width = kPopupMinWidth;
    opt.min_height = kPopupMinHeight;
    opt.track_title = true;
    WindowState *st = create_window(opt, popup);
    // Shown once WebKit has set it up; see on_ready_to_show.
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_ready_to_show), st);
    return GTK_WIDGET(popup);
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest *request = webkit_navigation_action_get_request(action);
    if (!is_viewable_uri(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Keeps WebKit's menu; "Inspect Element" only appears when developer extras
// are on (debug runs), and is removed here should it show up regardless.
gboolean on_context_menu(WebKitWebView *, WebKitContextMenu *menu, GdkEvent *,
                         WebKitHitTestResult *, gpointer) {
    if (debug_enabled()) return FALSE;
    GList *items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList *l = items; l != nullptr; l = l->next) {
        auto *item = static_cast<WebKitContextMenuItem *>(l->data);
        if (webkit_context_menu_item_get_stock_action(item) ==
            WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT) {
            webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    return FALSE;
}

WindowState *create_window(const WindowOptions &opt, WebKitWebView *view) {
    auto *st = new WindowState;
    st->is_main = opt.is_main;
    st->confirm_close = opt.confirm_close;
    st->track_title = opt.track_title;
    st->view = view;

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st->window = window;
    gtk_window_set_title(GTK_WINDOW(window), (opt.title && *opt.title) ? opt.title : kAppName);

    const int min_w = std::max(opt.min_width, 1);
    const int min_h = std::max(opt.min_height, 1);
    const int w = std::max(opt.width, min_w);
    const int h = std::max(opt.height, min_h);
    GdkGeometry geometry{};
    geometry.min_width = min_w;
    geometry.min_height = min_h;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    if (!opt.resizable) {
        // A fixed window sizes itself to its content; make the page ask for
        // the requested size so it does not shrink to the view's tiny default.
        gtk_widget_set_size_request(GTK_WIDGET(view), w, h);
        gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    }

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), st);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), st);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), st);
    if (opt.track_title) {
        g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), st);
    }

    g_windows.push_back(st);
    return st;
}

}  // namespace

// ---- the C interface ------------------------------------------------------

WB_EXPORT int wb_abi_version(void) { return WB_WINDOW_ABI_VERSION; }

WB_EXPORT int wb_init(void) {
    if (g_initialised) return 0;
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    g_set_application_name(kAppName);
    g_initialised = true;
    return 0;
}

WB_EXPORT void wb_set_bridge(wb_bridge_fn fn, void *user) {
    g_bridge_fn = fn;
    g_bridge_user = user;
}

WB_EXPORT int wb_open_window(const wb_window_options *req) {
    if (!g_initialised || req == nullptr || req->url == nullptr) return 1;

    WebKitUserContentManager *manager = new_content_manager(req->bridge != 0 ? req->url : nullptr);
    auto *view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    g_object_unref(manager);

    WebKitSettings *settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, debug_enabled() ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

    WindowOptions opt;
    opt.title = req->title;
    opt.width = req->width;
    opt.height = req->height;
    opt.min_width = req->min_width;
    opt.min_height = req->min_height;
    opt.resizable = req->resizable != 0;
    opt.confirm_close = req->confirm_close != 0;
    opt.is_main = !g_main_opened;
    g_main_opened = true;

    WindowState *st = create_window(opt, view);
    webkit_web_view_load_uri(view, req->url);
    gtk_widget_show_all(st->window);
    return 0;
}

WB_EXPORT int wb_set_icon(const char *path) {
    if (path == nullptr) return 1;
    GError *error = nullptr;
    if (!gtk_window_set_default_icon_from_file(path, &error)) {
        if (error) g_error_free(error);
        return 1;
    }
    return 0;
}

WB_EXPORT void wb_run(void) {
    if (!g_initialised || !g_main_opened || g_main_closed) return;
    gtk_main();
}
