// The desktop shell's operations on a real display: work handed to the UI thread, the question
// dialog's buttons and default, and the closing hook. Runs under with_xvfb.sh.
#include "shell/desktop.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <thread>

namespace qv::shell {
namespace {

// One shell for the whole program: the toolkit and the page's scheme are set up once.
Desktop& shell() {
  static std::unique_ptr<Desktop> d = [] {
    auto r = Desktop::create("Quorvel test");
    if (!r) {
      ADD_FAILURE() << r.error().text();
      std::abort();
    }
    return std::move(*r);
  }();
  return *d;
}

// Runs the event loop until `fn` (started on the loop) calls the returned stop function.
void runLoop(const std::function<void(std::function<void()> stop)>& fn) {
  shell().post([fn] { fn([] { gtk_main_quit(); }); });
  shell().run();
}

GtkWidget* openDialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

TEST(Desktop, RunOnUIRunsOnTheUIThreadAndReturnsItsError) {
  const auto uiThread = std::this_thread::get_id();
  std::thread::id ranOn;
  Result<void> got;
  std::thread worker;
  runLoop([&](std::function<void()> stop) {
    worker = std::thread([&, stop] {
      got = shell().runOnUI([&]() -> Result<void> {
        ranOn = std::this_thread::get_id();
        return fail(Error("not a folder: /x"));
      });
      shell().post(stop);
    });
  });
  worker.join();
  EXPECT_EQ(ranOn, uiThread);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "not a folder: /x");
  // On the UI thread itself it runs at once.
  EXPECT_TRUE(shell().runOnUI([] { return ok(); }));
}

TEST(Desktop, QuestionDefaultsToNoAndReportsTheAnswer) {
  struct Case {
    const char* what;
    std::function<void(GtkWidget*)> answer;
    bool yes;
  };
  const Case cases[] = {
      {"Enter takes the default", [](GtkWidget* d) { gtk_window_activate_default(GTK_WINDOW(d)); }, false},
      {"closing the dialog", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_DELETE_EVENT); },
       false},
      {"the first button", [](GtkWidget* d) { gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<bool> answered;
    std::string title;
    runLoop([&](std::function<void()> stop) {
      shell().question("A backup is running", "Quit?", "Stop and quit", "Don't quit", [&, stop](bool yes) {
        answered = yes;
        stop();
      });
      GtkWidget* d = openDialog();
      ASSERT_NE(d, nullptr);
      title = gtk_window_get_title(GTK_WINDOW(d));
      // Realised and shown before it is answered, as a user would meet it.
      g_timeout_add(50, [](gpointer data) -> gboolean {
        auto* pair = static_cast<std::pair<const Case*, GtkWidget*>*>(data);
        pair->first->answer(pair->second);
        delete pair;
        return G_SOURCE_REMOVE;
      }, new std::pair<const Case*, GtkWidget*>(&c, d));
    });
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(*answered, c.yes);
    EXPECT_EQ(title, "A backup is running");
    EXPECT_EQ(openDialog(), nullptr);  // gone after the answer
  }
}

// Last: closing as the hook says — minimized (the window stays shown), hidden, then closed, which
// ends the loop.
TEST(Desktop, ClosingDoesWhatTheHookSays) {
  Desktop::OnClose next = Desktop::OnClose::Minimize;
  shell().setClosingHook([&] { return next; });
  shell().createWindow({.title = "Quorvel",
                        .width = 900,
                        .height = 600,
                        .minWidth = 900,
                        .minHeight = 600,
                        .startPath = "/",
                        .red = 15,
                        .green = 17,
                        .blue = 23,
                        .hidden = true,
                        .devTools = false},
                       [](std::string_view, Reply) {});
  EXPECT_FALSE(shell().isVisible());
  struct Steps {
    GtkWindow* win = nullptr;
    Desktop::OnClose* next = nullptr;
    int step = 0;
    bool shownAfterMinimize = false, hiddenAfterHide = false, shownAgain = false;
  } st;
  st.next = &next;
  runLoop([&](std::function<void()>) {
    shell().show();
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Quorvel") == 0) st.win = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    ASSERT_NE(st.win, nullptr);
    ASSERT_TRUE(shell().isVisible());
    gtk_window_close(st.win);  // as the title bar's close button
    g_timeout_add(100, [](gpointer data) -> gboolean {
      auto* s = static_cast<Steps*>(data);
      switch (s->step++) {
        case 0:
          s->shownAfterMinimize = shell().isVisible();
          *s->next = Desktop::OnClose::Hide;
          gtk_window_close(s->win);
          return G_SOURCE_CONTINUE;
        case 1:
          s->hiddenAfterHide = !shell().isVisible();
          shell().show();
          s->shownAgain = shell().isVisible();
          *s->next = Desktop::OnClose::Close;
          gtk_window_close(s->win);  // now the hook lets it close, which ends the loop
          return G_SOURCE_REMOVE;
      }
      return G_SOURCE_REMOVE;
    }, &st);
  });
  EXPECT_TRUE(st.shownAfterMinimize);
  EXPECT_TRUE(st.hiddenAfterHide);
  EXPECT_TRUE(st.shownAgain);
  EXPECT_FALSE(shell().isVisible());
}

}  // namespace
}  // namespace qv::shell
