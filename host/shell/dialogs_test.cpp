/*
 * Checks the pattern helper directly, then drives GtkDialogs on a real display. Each dialog test
 * asks for a dialog, pumps the GTK main loop until the chooser shows among the toplevel windows,
 * and checks or adjusts its settings. It then answers the chooser with gtk_dialog_response and
 * pumps the loop again until the recording callback holds its answer. Without a display the
 * fixture skips every dialog test.
 */
#include "files/test_support.h"
#include "shell/compat.h"
#include "shell/dialogs.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

using files::testing::TempFolder;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CaseInsensitivePattern, EveryLetterInBothCases) {
    EXPECT_EQ(case_insensitive_pattern("pdf"), "*.[pP][dD][fF]");
    // A digit has no case, so '4' is copied bare while each letter gets a bracketed pair.
    EXPECT_EQ(case_insensitive_pattern("mp4"), "*.[mM][pP]4");
}

class DialogsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // gtk_init_check fails when no display can be opened; the test is then skipped rather than
        // failed.
        if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr))
            GTEST_SKIP() << "needs a display (run under xvfb-run)";
    }

    // The open file-chooser window, once the main loop has shown it.
    GtkFileChooser* wait_for_dialog(const char* title) {
        // After 60 seconds this gives up and returns null, which each test's ASSERT_NE turns into
        // a failure.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Draining pending events on each pass lets the idle source that builds and shows the
            // dialog run.
            while (gtk_events_pending())
                gtk_main_iteration();
            GList* windows = gtk_window_list_toplevels();
            GtkFileChooser* found = nullptr;
            for (GList* item = windows; item; item = item->next) {
                GtkWindow* window = GTK_WINDOW(item->data);
                // A window is matched by being a visible file chooser with the wanted title; if
                // several match, the last one in the list wins.
                if (GTK_IS_FILE_CHOOSER(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
                    g_strcmp0(gtk_window_get_title(window), title) == 0)
                    found = GTK_FILE_CHOOSER(window);
            }
            // Only the list is freed; the windows in it are not owned here.
            g_list_free(windows);
            if (found)
                return found;
        }
        return nullptr;
    }

    // Runs the main loop until `answers` holds one answer, and then a little more so that a
    // second answer would show.
    void settle(const std::vector<files::DialogAnswer>& answers) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (answers.empty() && std::chrono::steady_clock::now() < deadline) {
            while (gtk_events_pending())
                gtk_main_iteration();
        }
        // Twenty further drains after the first answer give a duplicate answer time to arrive, so
        // the size check of 1 proves exactly one answer.
        for (int i = 0; i < 20; ++i)
            while (gtk_events_pending())
                gtk_main_iteration();
    }

    TempFolder temp;
    GtkDialogs dialogs;
    std::vector<files::DialogAnswer> answers;
    // Each answer is appended, so a callback called twice leaves two entries.
    files::DialogCallback record = [this](files::DialogAnswer answer) {
        answers.push_back(std::move(answer));
    };
};

TEST_F(DialogsTest, FolderDialogAnswersTheChosenFolder) {
    const fs::path folder = temp.make_dir("Sprawy");
    dialogs.pick_folder("Wybierz folder akt", record);
    GtkFileChooser* chooser = wait_for_dialog("Wybierz folder akt");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    // A null transient parent shows the dialog is attached to no window.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), nullptr);
    // The chooser answers its current folder when nothing in it is selected, once the folder's
    // listing has loaded.
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Setting the folder is not immediate: accepting before the chooser reports it as its
    // selection would answer with whatever was current before.
    for (bool ready = false; !ready && std::chrono::steady_clock::now() < deadline;) {
        while (gtk_events_pending())
            gtk_main_iteration();
        gchar* selected = gtk_file_chooser_get_filename(chooser);
        ready = selected && folder == selected;
        g_free(selected);
    }
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    settle(answers);
    ASSERT_EQ(answers.size(), 1u);
    // The outer check means the user chose something, the inner one that the choice is a path
    // rather than an error.
    ASSERT_TRUE(answers[0] && *answers[0]);
    EXPECT_EQ(**answers[0], folder);
}

TEST_F(DialogsTest, SaveDialogSuggestsTheNameWithItsFilter) {
    dialogs.save_file({"Zapisz jako", "sprawa A.zip", files::FileFilter{"Archiwum ZIP", "zip"}}, record);
    GtkFileChooser* chooser = wait_for_dialog("Zapisz jako");
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "sprawa A.zip");
    g_free(name);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Archiwum ZIP");
    g_slist_free(filters);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));

    // With the folder set, the answer is the temporary folder joined with the suggested name
    // "sprawa A.zip".
    gtk_file_chooser_set_current_folder(chooser, temp.path().c_str());
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    settle(answers);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0] && *answers[0]);
    EXPECT_EQ(**answers[0], temp / "sprawa A.zip");
}

TEST_F(DialogsTest, ClosingWithoutChoosingAnswersNone) {
    dialogs.save_file({"Zapisz jako", "eksport", std::nullopt}, record);
    GtkFileChooser* chooser = wait_for_dialog("Zapisz jako");
    ASSERT_NE(chooser, nullptr);
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    // No filter was given, so the chooser lists none and the list pointer is null.
    EXPECT_EQ(filters, nullptr);
    g_slist_free(filters);
    // A delete event is not GTK_RESPONSE_ACCEPT, so the callback gets an empty answer.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT);
    settle(answers);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0]);
}

} // namespace
} // namespace quorvel::shell
