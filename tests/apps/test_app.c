/* A small GTK 3 application that desktop tests drive: one window with an
 * entry, a password entry, a text view and a terminal-like view (a text view
 * whose accessible role is terminal), and on request a StatusNotifierItem tray
 * item that shows the window when activated.
 *
 * Options:
 *   --title TEXT      window title (default "Orvella Test App")
 *   --class NAME      WM_CLASS class (default "OrvellaTestApp"); the instance
 *                     name is the program name
 *   --tray            register a StatusNotifierItem on the session bus
 *   --hidden          realise the window but do not show it (tray-only)
 *   --fixed           the window cannot be resized (no maximise)
 *   --focus WIDGET    the widget that has the focus at start (default entry)
 *
 * Once ready it prints one line: "ready <window xid> <pid>": once the window
 * is mapped (realised only, with --hidden), and after the tray item owns its
 * bus name when --tray is given. Later lines on stdout report
 * events: "shown", "hidden", "activate <x> <y>", "secondary-activate <x> <y>".
 *
 * Commands, one per line on stdin, each answered with one line:
 *   text WIDGET         -> "text WIDGET <base64 of the UTF-8 text>"
 *   set WIDGET BASE64   -> "ok"           (replaces the widget's text)
 *   focus WIDGET        -> "ok"           (grabs the keyboard focus)
 *   focused             -> "focused WIDGET" (or "focused none")
 *   show | hide         -> "ok"
 *   scrolls             -> "scrolls <up> <down> <left> <right>"
 *   buttons             -> "buttons <1> <2> <3>" (presses seen in the window)
 *   state               -> "state <maximized 0|1> <visible 0|1>"
 *   quit                -> exits
 * WIDGET is one of entry, password, textview, terminal. The program exits when
 * its stdin closes. */

#include <atk/atk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static GtkWidget* window;
static GtkWidget* entry;
static GtkWidget* password;
static GtkWidget* textview;
static GtkWidget* terminal;
static gboolean want_tray;
static gboolean tray_ready;
static gboolean window_ready;
static gboolean announced;
static guint scroll_counts[4];
static guint button_counts[3];
static char tray_name[128];

static void say(const char* format, ...) G_GNUC_PRINTF(1, 2);
static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

static void announce_if_ready(void) {
  if (announced || !window_ready || (want_tray && !tray_ready)) return;
  announced = TRUE;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  say("ready %lu %ld", (unsigned long)gdk_x11_window_get_xid(gdk_window), (long)getpid());
}

static GtkWidget* widget_named(const char* name) {
  if (strcmp(name, "entry") == 0) return entry;
  if (strcmp(name, "password") == 0) return password;
  if (strcmp(name, "textview") == 0) return textview;
  if (strcmp(name, "terminal") == 0) return terminal;
  return NULL;
}

static const char* name_of(GtkWidget* widget) {
  if (widget == entry) return "entry";
  if (widget == password) return "password";
  if (widget == textview) return "textview";
  if (widget == terminal) return "terminal";
  return "none";
}

static char* widget_text(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return g_strdup(gtk_entry_get_text(GTK_ENTRY(widget)));
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  return gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
}

static void set_widget_text(GtkWidget* widget, const char* text) {
  if (GTK_IS_ENTRY(widget))
    gtk_entry_set_text(GTK_ENTRY(widget), text);
  else
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), text, -1);
}

static void show_window(void) {
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
}

static void run_command(char* line) {
  char* args[3] = {NULL, NULL, NULL};
  int count = 0;
  for (char* save = NULL, *word = strtok_r(line, " \t", &save); word && count < 3;
       word = strtok_r(NULL, " \t", &save))
    args[count++] = word;
  if (count == 0) return;
  const char* command = args[0];
  if (strcmp(command, "quit") == 0) {
    gtk_main_quit();
  } else if (strcmp(command, "text") == 0 && count >= 2 && widget_named(args[1])) {
    char* text = widget_text(widget_named(args[1]));
    gchar* encoded = g_base64_encode((const guchar*)text, strlen(text));
    say("text %s %s", args[1], encoded);
    g_free(encoded);
    g_free(text);
  } else if (strcmp(command, "set") == 0 && count >= 2 && widget_named(args[1])) {
    gsize length = 0;
    guchar* decoded = g_base64_decode(count >= 3 ? args[2] : "", &length);
    char* text = g_strndup((const char*)decoded, length);
    set_widget_text(widget_named(args[1]), text);
    g_free(text);
    g_free(decoded);
    say("ok");
  } else if (strcmp(command, "focus") == 0 && count >= 2 && widget_named(args[1])) {
    gtk_widget_grab_focus(widget_named(args[1]));
    say("ok");
  } else if (strcmp(command, "focused") == 0) {
    say("focused %s", name_of(gtk_window_get_focus(GTK_WINDOW(window))));
  } else if (strcmp(command, "show") == 0) {
    show_window();
    say("ok");
  } else if (strcmp(command, "hide") == 0) {
    gtk_widget_hide(window);
    say("ok");
  } else if (strcmp(command, "scrolls") == 0) {
    say("scrolls %u %u %u %u", scroll_counts[0], scroll_counts[1], scroll_counts[2], scroll_counts[3]);
  } else if (strcmp(command, "buttons") == 0) {
    say("buttons %u %u %u", button_counts[0], button_counts[1], button_counts[2]);
  } else if (strcmp(command, "state") == 0) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    GdkWindowState state = gdk_window ? gdk_window_get_state(gdk_window) : 0;
    say("state %d %d", (state & GDK_WINDOW_STATE_MAXIMIZED) ? 1 : 0,
        gtk_widget_get_visible(window) ? 1 : 0);
  } else {
    say("error unknown command");
  }
}

static gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize terminator = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, NULL, &terminator, NULL);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  if (line) {
    line[terminator] = '\0';
    run_command(line);
    g_free(line);
  }
  return TRUE;
}

/* Every event passes here first, so that scrolls and clicks are counted
 * whichever widget then handles them. */
static void count_events(GdkEvent* event, gpointer data) {
  (void)data;
  if (event->type == GDK_SCROLL) {
    GdkScrollDirection direction = event->scroll.direction;
    if (direction <= GDK_SCROLL_RIGHT) scroll_counts[direction]++;
  } else if (event->type == GDK_BUTTON_PRESS) {
    guint button = event->button.button;
    if (button >= 1 && button <= 3) button_counts[button - 1]++;
  }
  gtk_main_do_event(event);
}

/* The StatusNotifierItem. */

static const char sni_xml[] =
    "<node>"
    " <interface name='org.kde.StatusNotifierItem'>"
    "  <method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "  <method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "  <method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "  <method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "  <property name='Category' type='s' access='read'/>"
    "  <property name='Id' type='s' access='read'/>"
    "  <property name='Title' type='s' access='read'/>"
    "  <property name='Status' type='s' access='read'/>"
    "  <property name='IconName' type='s' access='read'/>"
    "  <property name='WindowId' type='i' access='read'/>"
    "  <property name='ItemIsMenu' type='b' access='read'/>"
    " </interface>"
    "</node>";

static void sni_method(GDBusConnection* connection, const gchar* sender, const gchar* path,
                       const gchar* interface, const gchar* method, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)data;
  gint x = 0, y = 0;
  if (strcmp(method, "Activate") == 0 || strcmp(method, "SecondaryActivate") == 0) {
    g_variant_get(parameters, "(ii)", &x, &y);
    say("%s %d %d", strcmp(method, "Activate") == 0 ? "activate" : "secondary-activate", x, y);
    if (strcmp(method, "Activate") == 0) show_window();
  }
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* sni_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                              const gchar* interface, const gchar* property, GError** error,
                              gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)error, (void)data;
  if (strcmp(property, "Category") == 0) return g_variant_new_string("ApplicationStatus");
  if (strcmp(property, "Id") == 0) return g_variant_new_string(g_get_prgname());
  if (strcmp(property, "Title") == 0) return g_variant_new_string(gtk_window_get_title(GTK_WINDOW(window)));
  if (strcmp(property, "Status") == 0) return g_variant_new_string("Active");
  if (strcmp(property, "IconName") == 0) return g_variant_new_string("applications-system");
  if (strcmp(property, "WindowId") == 0) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    return g_variant_new_int32(gdk_window ? (gint32)gdk_x11_window_get_xid(gdk_window) : 0);
  }
  if (strcmp(property, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
  return NULL;
}

static const GDBusInterfaceVTable sni_vtable = {sni_method, sni_property, NULL, {0}};

static void on_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name, (void)data;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(sni_xml, NULL);
  g_dbus_connection_register_object(connection, "/StatusNotifierItem", info->interfaces[0],
                                    &sni_vtable, NULL, NULL, NULL);
  g_dbus_node_info_unref(info);
}

static void on_name_acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)data;
  /* A watcher, when one runs, learns of the item; without one the item is
   * still found by its well-known name. */
  g_dbus_connection_call(connection, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem",
                         g_variant_new("(s)", name), NULL, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
                         NULL, NULL, NULL);
  tray_ready = TRUE;
  announce_if_ready();
}

static void on_name_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)data;
  fprintf(stderr, "test_app: could not own %s on the session bus\n", name);
  exit(3);
}

static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget, (void)event, (void)data;
  window_ready = TRUE;
  announce_if_ready();
  say("shown");
  return FALSE;
}

static gboolean on_unmap(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget, (void)event, (void)data;
  if (announced) say("hidden");
  return FALSE;
}

static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)event, (void)data;
  /* Closing hides to the tray when there is one. */
  if (want_tray) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  return FALSE;
}

static GtkWidget* labelled(GtkWidget* box, const char* label, GtkWidget* widget, gboolean expand) {
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(label), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), widget, expand, expand, 0);
  return widget;
}

static GtkWidget* scrolled_text_view(void) {
  GtkWidget* view = gtk_text_view_new();
  GtkWidget* scrolled = gtk_scrolled_window_new(NULL, NULL);
  gtk_widget_set_size_request(scrolled, -1, 80);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  g_object_set_data(G_OBJECT(view), "scrolled", scrolled);
  return view;
}

int main(int argc, char** argv) {
  gchar* title = NULL;
  gchar* class_name = NULL;
  gchar* focus = NULL;
  gboolean hidden = FALSE;
  gboolean fixed = FALSE;
  GOptionEntry options[] = {
      {"title", 0, 0, G_OPTION_ARG_STRING, &title, "window title", "TEXT"},
      {"class", 0, 0, G_OPTION_ARG_STRING, &class_name, "WM_CLASS class", "NAME"},
      {"tray", 0, 0, G_OPTION_ARG_NONE, &want_tray, "register a tray item", NULL},
      {"hidden", 0, 0, G_OPTION_ARG_NONE, &hidden, "do not show the window", NULL},
      {"fixed", 0, 0, G_OPTION_ARG_NONE, &fixed, "not resizable", NULL},
      {"focus", 0, 0, G_OPTION_ARG_STRING, &focus, "widget focused at start", "WIDGET"},
      {NULL, 0, 0, 0, NULL, NULL, NULL}};
  GError* error = NULL;
  GOptionContext* context = g_option_context_new(NULL);
  g_option_context_add_main_entries(context, options, NULL);
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fprintf(stderr, "test_app: %s\n", error->message);
    return 2;
  }
  g_option_context_free(context);
  gdk_set_allowed_backends("x11");
  gdk_set_program_class(class_name ? class_name : "OrvellaTestApp");
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "test_app: no display\n");
    return 2;
  }
  gdk_event_handler_set(count_events, NULL, NULL);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title ? title : "Orvella Test App");
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 420);
  gtk_window_set_resizable(GTK_WINDOW(window), !fixed);
  gtk_widget_add_events(window, GDK_SCROLL_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), NULL);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_set_border_width(GTK_CONTAINER(box), 8);
  gtk_container_add(GTK_CONTAINER(window), box);
  entry = labelled(box, "Entry", gtk_entry_new(), FALSE);
  password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
  labelled(box, "Password", password, FALSE);
  textview = scrolled_text_view();
  labelled(box, "Text", g_object_get_data(G_OBJECT(textview), "scrolled"), TRUE);
  terminal = scrolled_text_view();
  gtk_text_view_set_monospace(GTK_TEXT_VIEW(terminal), TRUE);
  labelled(box, "Terminal", g_object_get_data(G_OBJECT(terminal), "scrolled"), TRUE);
  atk_object_set_role(gtk_widget_get_accessible(entry), ATK_ROLE_ENTRY);
  atk_object_set_role(gtk_widget_get_accessible(password), ATK_ROLE_PASSWORD_TEXT);
  atk_object_set_role(gtk_widget_get_accessible(terminal), ATK_ROLE_TERMINAL);
  atk_object_set_name(gtk_widget_get_accessible(entry), "entry");
  atk_object_set_name(gtk_widget_get_accessible(password), "password");
  atk_object_set_name(gtk_widget_get_accessible(textview), "textview");
  atk_object_set_name(gtk_widget_get_accessible(terminal), "terminal");

  GtkWidget* first = widget_named(focus ? focus : "entry");
  gtk_window_set_focus(GTK_WINDOW(window), first ? first : entry);

  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_stdin, NULL);

  if (want_tray) {
    g_snprintf(tray_name, sizeof tray_name, "org.kde.StatusNotifierItem-%ld-1", (long)getpid());
    g_bus_own_name(G_BUS_TYPE_SESSION, tray_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus,
                   on_name_acquired, on_name_lost, NULL, NULL);
  }

  gtk_widget_show_all(box);
  if (hidden) {
    gtk_widget_realize(window);
    window_ready = TRUE;
    announce_if_ready();
  } else {
    gtk_widget_show_all(window);  /* ready once mapped */
  }

  gtk_main();
  return 0;
}
