#include "desktop/message_box.h"

#include <gtk/gtk.h>

#include <string>

#include "desktop/app.h"

namespace movra::desktop {

bool ShowMessageBox(std::string_view text) {
  g_set_prgname(std::string(kProgramName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gdk_set_program_class(std::string(kWindowClass).c_str());
  const std::string message(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kMessageBoxCaption).c_str());
  // GTK 3 no longer draws the message type's icon; the box sets it beside the text itself.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  if (GtkWidget* row = gtk_widget_get_parent(area); row != nullptr && GTK_IS_BOX(row)) {
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), icon, 0);
    gtk_widget_show(icon);
  }
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the display see the box go before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace movra::desktop
