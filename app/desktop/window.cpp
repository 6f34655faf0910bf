#include "app/desktop/window.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/commands.hpp"
#include "app/http/page_files.hpp"

namespace korvel {

namespace {

// The page's own origin: the embedded files under the custom scheme.
constexpr const char* kScheme = "korvel";
constexpr std::string_view kOriginPrefix = "korvel://localhost/";
constexpr const char* kOrigin = "korvel://localhost";
constexpr const char* kStartPage = "korvel://localhost/index.html";
constexpr std::string_view kCommandPrefix = "/cmd/";

// The shared state the bridge hands to the commands; set once before the window exists.
const Shared* g_shared = nullptr;

bool is_own_uri(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(kOriginPrefix);
}

void delete_string(gpointer data) { delete static_cast<std::string*>(data); }

// Answers one request of the scheme; must run on the main loop, once per request.
void finish(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body) {
    auto* held = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(), delete_string, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    // The page reads the type from the headers (it tells image bytes from JSON), and WebKit
    // shows the page only the headers given here.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string text) {
    finish(request, status, "text/plain; charset=utf-8", std::move(text));
}

void finish_reply(WebKitURISchemeRequest* request, Reply reply, Locale locale) {
    switch (reply.kind) {
        case Reply::Kind::json: finish(request, 200, "application/json", std::move(reply.body)); break;
        case Reply::Kind::bytes:
            finish(request, 200, "application/octet-stream", std::move(reply.body));
            break;
        case Reply::Kind::error: finish_text(request, 400, reply.error_text(locale)); break;
    }
}

// A reply on its way from any thread to the main loop.
struct PendingReply {
    WebKitURISchemeRequest* request;
    Reply reply;
    Locale locale;
};

gboolean finish_pending(gpointer data) {
    std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
    finish_reply(pending->request, std::move(pending->reply), pending->locale);
    g_object_unref(pending->request);
    return G_SOURCE_REMOVE;
}

// The reply channel of one bridge call: whichever thread replies, the request is finished on
// the main loop, a refusal in the locale the page asked for.
ReplyChannel channel_for(WebKitURISchemeRequest* request, Locale locale) {
    g_object_ref(request);
    return ReplyChannel([request, locale](Reply reply) {
        g_idle_add_full(G_PRIORITY_DEFAULT, finish_pending,
                        new PendingReply{request, std::move(reply), locale}, nullptr);
    });
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return body;
    char buffer[65536];
    for (;;) {
        GError* error = nullptr;
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
        if (n <= 0) {
            if (error != nullptr) g_error_free(error);
            break;
        }
        body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// With KORVEL_SCHEME_LOG naming a file, every command the page sends through the scheme adds a
// line there with its name and the Accept-Language it came with ("-" without one), opened once,
// on the main loop like every scheme request: which calls the page makes, for example the
// grab_bands that follow a banded frame's first reply, and in which language it asks.
void log_scheme_command(std::string_view name, const char* language) {
    static FILE* log = [] {
        const char* file = std::getenv("KORVEL_SCHEME_LOG");
        return file != nullptr && *file != '\0' ? std::fopen(file, "a") : nullptr;
    }();
    if (log == nullptr) return;
    std::fprintf(log, "%.*s %s\n", static_cast<int>(name.size()), name.data(),
                 language != nullptr && *language != '\0' ? language : "-");
    std::fflush(log);
}

void handle_command(WebKitURISchemeRequest* request, std::string_view path) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method == nullptr || std::strcmp(method, "POST") != 0) {
        finish_text(request, 405, "commands are sent with POST");
        return;
    }
    // Only the embedded page may call: the view must show our origin, and a request that names
    // its origin must name ours.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* shown = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    const char* origin = nullptr;
    const char* language = nullptr;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        origin = soup_message_headers_get_one(headers, "Origin");
        language = soup_message_headers_get_one(headers, "Accept-Language");
    }
    if (!is_own_uri(shown) || (origin != nullptr && std::strcmp(origin, kOrigin) != 0)) {
        finish_text(request, 403, "commands are accepted only from the embedded page");
        return;
    }
    const std::string escaped(path.substr(kCommandPrefix.size()));
    char* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
    const std::string name = unescaped != nullptr ? unescaped : escaped;
    g_free(unescaped);

    if (find_command(name) == nullptr) {
        finish_text(request, 404, command_not_found(name));
        return;
    }
    log_scheme_command(name, language);
    const Locale locale = locale_from_accept_language(language != nullptr ? language : std::string_view());
    ReplyChannel reply = channel_for(request, locale);
    dispatch_command(*g_shared, name, read_body(request), reply, locale);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path != nullptr ? raw_path : "";
    if (!is_own_uri(uri)) {
        finish_text(request, 404, "not found");
    } else if (path.starts_with(kCommandPrefix)) {
        handle_command(request, path);
    } else if (auto file = page_file(path)) {
        finish(request, 200, file->content_type.c_str(), std::move(file->bytes));
    } else {
        finish_text(request, 404, "not found");
    }
}

// Navigation stays on the embedded page; no other window is ever opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (is_own_uri(target)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    return FALSE;
}

// Whether the machine has a GPU that WebKit can draw with: a DRM render node this user may open
// (vgem is a memory-only stand-in, not a GPU).
bool has_gpu() {
    DIR* dir = opendir("/dev/dri");
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.starts_with("renderD") || access(("/dev/dri/" + name).c_str(), R_OK | W_OK) != 0) continue;
        char* driver = g_file_read_link(("/sys/class/drm/" + name + "/device/driver").c_str(), nullptr);
        char* base = driver != nullptr ? g_path_get_basename(driver) : nullptr;
        found = base == nullptr || std::strcmp(base, "vgem") != 0;
        g_free(base);
        g_free(driver);
        if (found) break;
    }
    closedir(dir);
    return found;
}

// Without a GPU, WebKit's compositing runs OpenGL in a software rasteriser, and every repaint of
// the live images then costs well over a core; drawn without compositing the page costs a small
// fraction of that, and WebGL (the chamber view) still works. With a GPU, WebKit's default stays.
void choose_acceleration(WebKitWebView* view) {
    if (has_gpu()) return;
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "error while running Korvel: %s\n", what);
    std::fflush(stderr);
    _exit(101);
}

// The page's languages, from the user's locale settings ("en_GB.UTF-8" -> "en-GB"). The C and
// POSIX locales name no language: a machine set to either gets the page's own default (Chinese)
// rather than the web view's English fallback.
void prefer_languages(WebKitWebContext* context) {
    std::vector<std::string> tags;
    for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
        // "C.UTF-8" is the C locale too: look at the name without its encoding and modifier.
        std::string tag(*name);
        tag = tag.substr(0, tag.find_first_of(".@"));
        if (tag == "C" || tag == "POSIX" || tag.empty()) continue;
        for (char& c : tag) c = c == '_' ? '-' : c;
        bool seen = false;
        for (const std::string& t : tags) seen = seen || t == tag;
        if (!seen) tags.push_back(tag);
    }
    if (tags.empty()) tags.emplace_back("zh-CN");
    std::vector<const gchar*> list;
    for (const std::string& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

void run_window(const Shared& shared, int argc, char** argv) {
    g_shared = new Shared(shared);
    g_set_prgname("korvel");
    g_set_application_name("Korvel");
    if (!gtk_init_check(&argc, &argv)) fail("cannot open the display");

    // The page's local storage (its pane layout) persists in the user's data folder.
    char* data_dir = g_build_filename(g_get_user_data_dir(), "korvel", "webview", nullptr);
    char* cache_dir = g_build_filename(g_get_user_cache_dir(), "korvel", "webview", nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    prefer_languages(context);
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (view == nullptr) fail("cannot create the web view");
    choose_acceleration(WEBKIT_WEB_VIEW(view));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), "Korvel");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    GdkGeometry hints{};
    hints.min_width = 1000;
    hints.min_height = 640;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kStartPage);
    gtk_widget_show_all(window);
    gtk_main();

    // The window is closed: end now, without running destructors while the runtime's threads
    // and the remote-control service still hold the simulator.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}  // namespace korvel
