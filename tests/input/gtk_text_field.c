/* A GTK 3 window for the tests that read what a real toolkit receives: a text
 * entry holding argv[1] with the caret at its end and the keyboard focus, a
 * password entry and a multi-line text view below it. One line on standard
 * input acts: "password", "entry" or "view" moves the focus; "clear" empties the
 * entry and the view; "set TEXT" puts TEXT into the focused field with the caret
 * at its end; "home" puts the entry's caret at its start; "focus?" answers "yes"
 * on standard output once the entry has the keyboard focus of an active window,
 * else "no"; "print" writes the entry's text as one line. The program ends when
 * standard input closes. With PIVRA_FIELD_KEY_DELAY_MS set, each key press is
 * handled that many milliseconds late (an application busy with each key).
 * With PIVRA_FIELD_HOLD_AT set, the first key press that comes while the
 * entry's text begins with it waits, the program reading no more of its
 * events, until a line "release" comes ("print" is still answered). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static GtkWidget* entry;
static GtkWidget* password;
static GtkWidget* view;
static GtkWidget* window;
static GIOChannel* input;
static const char* hold_at;

static gboolean slow_key(GtkWidget* widget, GdkEvent* event, gpointer delay) {
  (void)widget;
  (void)event;
  gboolean holding = hold_at && g_str_has_prefix(gtk_entry_get_text(GTK_ENTRY(entry)), hold_at);
  if (holding) hold_at = NULL;
  while (holding) {
    gchar* line = NULL;
    if (g_io_channel_read_line(input, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) break;
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "release") == 0) holding = FALSE;
    if (strcmp(line, "print") == 0) {
      printf("%s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
      fflush(stdout);
    }
    g_free(line);
  }
  g_usleep((gulong)GPOINTER_TO_INT(delay) * 1000);
  return FALSE;
}

static void focus_entry(void) {
  gtk_widget_grab_focus(entry);
  /* Focusing selects everything; the test wants a caret at the end. */
  gtk_editable_set_position(GTK_EDITABLE(entry), -1);
}

static gboolean present(gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
  focus_entry();
  return G_SOURCE_REMOVE;
}

static void set_text(const char* text) {
  if (gtk_widget_has_focus(view)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter end;
    gtk_text_buffer_set_text(buffer, text, -1);
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
  } else {
    gtk_entry_set_text(GTK_ENTRY(entry), text);
    gtk_editable_set_position(GTK_EDITABLE(entry), -1);
  }
}

static gboolean on_line(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  if (g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  /* Only the line's end goes: "set hello " keeps its space. */
  line[strcspn(line, "\r\n")] = '\0';
  if (strcmp(line, "password") == 0) {
    gtk_widget_grab_focus(password);
  } else if (strcmp(line, "entry") == 0) {
    focus_entry();
  } else if (strcmp(line, "view") == 0) {
    gtk_widget_grab_focus(view);
  } else if (strcmp(line, "clear") == 0) {
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "", -1);
  } else if (strcmp(line, "home") == 0) {
    gtk_editable_set_position(GTK_EDITABLE(entry), 0);
  } else if (strncmp(line, "set ", 4) == 0) {
    set_text(line + 4);
  } else if (strcmp(line, "focus?") == 0) {
    const gboolean focused =
        gtk_window_has_toplevel_focus(GTK_WINDOW(window)) && gtk_widget_has_focus(entry);
    printf("%s\n", focused ? "yes" : "no");
    fflush(stdout);
  } else if (strcmp(line, "print") == 0) {
    printf("%s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
    fflush(stdout);
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Pivra text field");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), argc > 1 ? argv[1] : "");
  password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  view = gtk_text_view_new();
  gtk_widget_set_size_request(view, 300, 60);
  gtk_container_add(GTK_CONTAINER(box), entry);
  gtk_container_add(GTK_CONTAINER(box), password);
  gtk_container_add(GTK_CONTAINER(box), view);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  const char* delay = getenv("PIVRA_FIELD_KEY_DELAY_MS");
  hold_at = getenv("PIVRA_FIELD_HOLD_AT");
  g_signal_connect(window, "key-press-event", G_CALLBACK(slow_key),
                   GINT_TO_POINTER(delay && atoi(delay) > 0 ? atoi(delay) : 0));
  gtk_widget_show_all(window);
  g_timeout_add(100, present, window);

  input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_line, NULL);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
