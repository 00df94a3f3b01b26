// bare-webkit URL: the engine's own floor for the browser benchmark. A window with one web view,
// nothing else, and a script message handler "echo" that answers with the value it got
// (window.webkit.messageHandlers.echo.postMessage(x) resolves to x). With LAUNCHER_TEST_LOG set
// it appends "load-finished\t<uri>" to that file at each finished load and "window-drawn\t" at the
// window's first frame, as the launcher does.
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static gboolean on_echo(WebKitUserContentManager* manager, JSCValue* value,
                        WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  FILE* log = data;
  if (event != WEBKIT_LOAD_FINISHED || !log) return;
  fprintf(log, "load-finished\t%s\n", webkit_web_view_get_uri(view));
  fflush(log);
}

static gboolean on_first_draw(GtkWidget* window, cairo_t* cr, gpointer data) {
  (void)cr;
  (void)window;
  static int drawn = 0;
  if (!drawn) {
    FILE* log = data;
    fprintf(log, "window-drawn\t\n");
    fflush(log);
    drawn = 1;
  }
  return FALSE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare-webkit URL\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  const char* log_path = getenv("LAUNCHER_TEST_LOG");
  FILE* log = log_path ? fopen(log_path, "a") : NULL;
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "echo", NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  GtkWidget* view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), log);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  if (log) g_signal_connect(window, "draw", G_CALLBACK(on_first_draw), log);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  if (log) fclose(log);
  return 0;
}
