// Prints the text a program shows, read through the accessibility bus: every
// accessible name and text of the applications whose process id is given, one
// per line.
//
//   desktop_atspi_text PID
//
// Exits 1 when the accessibility bus or the application is not there, saying on
// standard error which applications the registry lists instead.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void walk(AtspiAccessible* node, int depth) {
  if (node == nullptr || depth > 64) return;
  gchar* name = atspi_accessible_get_name(node, nullptr);
  if (name != nullptr && *name != '\0') std::printf("%s\n", name);
  g_free(name);
  if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
    const gint n = atspi_text_get_character_count(text, nullptr);
    gchar* s = n > 0 ? atspi_text_get_text(text, 0, n, nullptr) : nullptr;
    if (s != nullptr && *s != '\0') std::printf("%s\n", s);
    g_free(s);
    g_object_unref(text);
  }
  const gint children = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    walk(child, depth + 1);
    if (child != nullptr) g_object_unref(child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_atspi_text PID\n");
    return 2;
  }
  const guint pid = static_cast<guint>(std::strtoul(argv[1], nullptr, 10));
  if (atspi_init() > 1) {
    std::fprintf(stderr, "desktop_atspi_text: no accessibility bus\n");
    return 1;
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  bool found = false;
  std::string others;
  GError* error = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "desktop_atspi_text: the registry did not answer: %s\n", error->message);
    g_clear_error(&error);
  }
  for (gint i = 0; i < apps; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app == nullptr) continue;
    const guint app_pid = atspi_accessible_get_process_id(app, nullptr);
    if (app_pid == pid) {
      found = true;
      walk(app, 0);
    } else {
      others += " " + std::to_string(app_pid);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  std::fflush(stdout);
  if (!found)
    std::fprintf(stderr, "desktop_atspi_text: process %u is not among the %d listed applications (process ids:%s)\n",
                 pid, apps, others.c_str());
  return found ? 0 : 1;
}
