#include "shell/dialogs.h"

#include "shell/compat.h"

#include <memory>

namespace quorvel::shell {

namespace {

namespace fs = std::filesystem;

struct DialogRequest {
    GtkFileChooserAction action;
    std::string title;
    files::SaveDialogSettings save; // only for the save dialog
    files::DialogCallback callback;
};

files::DialogAnswer answer_of(GtkFileChooser* chooser) {
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(chooser));
    if (!file)
        return std::nullopt;
    if (char* path = g_file_get_path(file.get())) {
        fs::path chosen(path);
        g_free(path);
        return Result<fs::path>(std::move(chosen));
    }
    char* uri = g_file_get_uri(file.get());
    std::string text = "the chosen location is not a local path: " + std::string(uri ? uri : "");
    g_free(uri);
    return Result<fs::path>(fail(std::move(text)));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // The request was handed to this handler alone; the dialog answers once.
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    g_signal_handlers_disconnect_by_data(dialog, data);
    try {
        files::DialogAnswer answer;
        if (response == GTK_RESPONSE_ACCEPT)
            answer = answer_of(GTK_FILE_CHOOSER(dialog));
        request->callback(std::move(answer));
    } catch (...) {
        // Nothing may cross back into GTK.
    }
    gtk_native_dialog_destroy(dialog);
    // The last reference goes once the signal emission that called us has finished with it.
    g_idle_add(
        [](gpointer object) -> gboolean {
            g_object_unref(object);
            return G_SOURCE_REMOVE;
        },
        dialog);
}

gboolean show_dialog(gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    try {
        if (!gdk_display_get_default())
            return G_SOURCE_REMOVE; // the request, with its callback, is destroyed unanswered
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(request->title.c_str(), nullptr, request->action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (request->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            gtk_file_chooser_set_current_name(chooser, request->save.suggested_name.c_str());
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (const auto& filter = request->save.filter) {
                GtkFileFilter* gtk_filter = gtk_file_filter_new();
                gtk_file_filter_set_name(gtk_filter, filter->label.c_str());
                gtk_file_filter_add_pattern(gtk_filter, case_insensitive_pattern(filter->extension).c_str());
                gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the floating reference
            }
        }
        // From here the response handler owns the request.
        auto* owned = new DialogRequest(std::move(*request));
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), owned);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void destroy_request(gpointer data) {
    delete static_cast<DialogRequest*>(data);
}

void post(std::unique_ptr<DialogRequest> request) {
    // When the source is dropped without running, the destroy notify frees the callback, which
    // closes its channel: the waiting command reads that as cancelled.
    // Posted even from the main thread: a dialog is never shown inside the call that asks for it,
    // and from any other thread the toolkit must not be touched at all.
    g_idle_add_full(G_PRIORITY_DEFAULT, show_dialog, request.release(), destroy_request);
}

} // namespace

std::string case_insensitive_pattern(std::string_view extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = g_ascii_tolower(c);
        const char upper = g_ascii_toupper(c);
        if (lower == upper) {
            pattern += c;
        } else {
            pattern += '[';
            pattern += lower;
            pattern += upper;
            pattern += ']';
        }
    }
    return pattern;
}

void GtkDialogs::pick_folder(std::string title, files::DialogCallback callback) {
    auto request = std::make_unique<DialogRequest>();
    request->action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    request->title = std::move(title);
    request->callback = std::move(callback);
    post(std::move(request));
}

void GtkDialogs::save_file(files::SaveDialogSettings settings, files::DialogCallback callback) {
    auto request = std::make_unique<DialogRequest>();
    request->action = GTK_FILE_CHOOSER_ACTION_SAVE;
    request->title = settings.title;
    request->save = std::move(settings);
    request->callback = std::move(callback);
    post(std::move(request));
}

} // namespace quorvel::shell
