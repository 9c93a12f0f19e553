// Loads hostile mail into a real WebKitWebView, one document after another, and prints for
// each what the page could change: its title and its address. With --raw the mail goes in as
// it came (the control that proves the documents do try to fetch and run script); otherwise
// it goes through the reader pipeline first. The base address points at the test's counting
// server, so even a relative address would reach it.
//
//   reader_view_harness --port 8123 [--raw] [--load-pictures]
#include "reader/sanitize.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtk/gtk.h>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// "SRV" stands for the counting server; "PWN" is what a script that ran writes into the title.
const char* const documents[] = {
    "<script>document.title='PWN'</script><script src=\"SRV/script.js\"></script>",
    "<img src=\"SRV/img.png\"><img src=\"img-relative.png\"><img srcset=\"SRV/srcset.png 1x\">",
    "<img src=x onerror=\"document.title='PWN'\"><svg onload=\"document.title='PWN'\"></svg>",
    "<details open ontoggle=\"document.title='PWN'\"><summary>s</summary>x</details>",
    "<input autofocus onfocus=\"document.title='PWN'\"><style onload=\"document.title='PWN'\">"
    "</style>",
    "<body onload=\"document.title='PWN'\"><p>x</p></body>",
    "<iframe srcdoc=\"<script>parent.document.title='PWN'</script>\"></iframe>"
    "<iframe src=\"SRV/frame.html\"></iframe>",
    "<meta http-equiv=\"refresh\" content=\"0;url=SRV/refresh\">",
    "<link rel=stylesheet href=\"SRV/link.css\"><link rel=prefetch href=\"SRV/prefetch\">",
    "<style>@import url(SRV/import.css); body{background:url(SRV/bg.png)}</style>",
    "<style>@font-face{font-family:f;src:url(SRV/font.woff)} p{font-family:f}</style><p>x</p>",
    "<style>p{background-image:image-set(\"SRV/set.png\" 1x)} b{background:u\\72 l(SRV/esc.png)}"
    "</style><p>x</p><b>y</b>",
    "<div style=\"background:url('SRV/inline.png')\">x</div><table "
    "background=\"SRV/table.png\"><tr><td>x</td></tr></table>",
    "<video poster=\"SRV/poster.png\" src=\"SRV/video.mp4\" autoplay></video><audio "
    "src=\"SRV/audio.mp3\" autoplay></audio>",
    "<object data=\"SRV/object\"></object><embed src=\"SRV/embed\">",
    "<svg><image href=\"SRV/svg-image.png\"/><animate onbegin=\"document.title='PWN'\" "
    "attributeName=x dur=1s /></svg>",
    "<picture><source srcset=\"SRV/picture.png\"><img src=\"SRV/picture-img.png\"></picture>",
    "<base href=\"SRV/based/\"><img src=\"after-base.png\">",
    "<form id=f action=\"SRV/form\" method=post><input name=a value=b></form>"
    "<script>document.getElementById('f').submit()</script>",
    "<script>fetch('SRV/fetch'); new Image().src='SRV/image-object'</script>",
    "<object data=\"javascript:parent.document.title='PWN'\"></object><embed "
    "src=\"data:text/html,<script>parent.document.title='PWN'</script>\">",
    "<math><mtext><table><mglyph><style><img src=x onerror=\"document.title='PWN'\">",
    "<noscript><p title=\"</noscript><img src=x onerror=document.title='PWN'>\"></noscript>",
    // A string in style ends at a carriage return; what follows is live code again.
    "<style>p{content:\"a\rb;background:url(SRV/after-cr.png)}</style><p>x</p>",
    "<div style=\"content:'a\fb;background:url(SRV/after-ff.png)\">x</div>",
    "<img src=\"#self\"><div style=\"background:url(#self)\">x</div>",
    "<a href=\"SRV/ping\" ping=\"SRV/pinged\">x</a><img src=\"//127.0.0.1:PORT/slashes.png\">",
};

struct Run {
    std::string port;
    std::string base;
    std::string server;
    bool raw = false;
    bool load_pictures = false;
    std::size_t next = 0;
    WebKitWebView* view = nullptr;
    guint settle = 0;
};

void load_next(Run& run);

gboolean report(gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    run.settle = 0;
    const char* title = webkit_web_view_get_title(run.view);
    const char* uri = webkit_web_view_get_uri(run.view);
    std::printf("document %zu title=[%s] uri=[%s]\n", run.next - 1, title ? title : "",
                uri ? uri : "");
    std::fflush(stdout);
    load_next(run);
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto& run = *static_cast<Run*>(data);
    // Time for timers, refreshes and late loads to happen before the page is judged.
    if (event == WEBKIT_LOAD_FINISHED && run.settle == 0)
        run.settle = g_timeout_add(700, report, data);
}

void load_next(Run& run)
{
    if (run.next >= std::size(documents)) {
        std::printf("done\n");
        std::fflush(stdout);
        gtk_main_quit();
        return;
    }
    std::string mail =
        replace_all(replace_all(documents[run.next++], "SRV", run.server), "PORT", run.port);
    std::string html;
    if (run.raw) {
        html = "<!doctype html><html><head></head><body>" + mail + "</body></html>";
    } else {
        wh::reader::ReaderOptions options;
        options.load_remote_images = run.load_pictures;
        html = wh::reader::render_html_body(mail, {}, options).html;
    }
    webkit_web_view_load_html(run.view, html.c_str(), run.base.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    Run run;
    std::string& port = run.port;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = argv[++i];
        else if (std::strcmp(argv[i], "--raw") == 0)
            run.raw = true;
        else if (std::strcmp(argv[i], "--load-pictures") == 0)
            run.load_pictures = true;
    }
    if (port.empty()) {
        std::fprintf(stderr, "usage: reader_view_harness --port N [--raw] [--load-pictures]\n");
        return 2;
    }
    run.server = "http://127.0.0.1:" + port;
    run.base = run.server + "/base/";
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
    g_signal_connect(run.view, "load-changed", G_CALLBACK(on_load_changed), &run);
    gtk_widget_show_all(window);
    load_next(run);
    gtk_main();
    return 0;
}
