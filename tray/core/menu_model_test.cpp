/*
 * Checks the menu functions as plain data, with no tray or daemon running. The status cases reduce
 * a MenuState to its enabled and its hidden items, so each comparison also catches items that
 * should not have changed. The click cases compare action and URL for given ports and project
 * lists. The last test pins the query escaping that also shows in the expected dashboard URL.
 */
#include "tray/core/menu_model.h"

#include <gtest/gtest.h>

#include <set>

#include "tray/core/urls.h"

namespace tray {
namespace {

using Items = std::set<Item>;

Items enabledItems(const MenuState& m) {
    Items out;
    for (const auto& spec : MenuLayout())
        if (m[spec.item].enabled) out.insert(spec.item);
    return out;
}
Items hiddenItems(const MenuState& m) {
    Items out;
    for (const auto& spec : MenuLayout())
        if (!m[spec.item].visible) out.insert(spec.item);
    return out;
}

TEST(MenuModel, StatusDecidesTextsAndItems) {
    const Items pages{Item::Projects, Item::Dashboard, Item::Console, Item::Settings};
    const Items always{Item::About, Item::Quit};
    // Takes the first set by value, so `always` and `pages` stay unchanged and calls can be
    // nested: with(with(always, pages), {StopDaemon}) holds 2 + 4 + 1 = 7 items.
    auto with = [](Items a, const Items& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* name;
        Status before;  // state the change starts from
        Status status;
        const char* title;
        const char* tooltip;
        Items enabled;
        Items hidden;
    };
    // The last row starts from Running so that the fallback to Stopped has something to undo: the
    // pages must be disabled and Start Daemon shown again.
    const Case cases[] = {
        {"stopped", Status::Stopped, Status::Stopped, "\u25CB Stopped", "Zarno Vovuziv \u2014 Stopped",
         with(always, {Item::StartDaemon}), {Item::StopDaemon}},
        {"running", Status::Stopped, Status::Running, "\u25CF Running", "Zarno Vovuziv \u2014 Running",
         with(with(always, pages), {Item::StopDaemon}), {Item::StartDaemon}},
        {"error", Status::Running, Status::Error, "\u26A0 Error", "Zarno Vovuziv \u2014 Error",
         with(always, {Item::StartDaemon}), {Item::StopDaemon}},
        // Starting only disables Start and Stop; what is shown stays as it was.
        {"starting from stopped", Status::Stopped, Status::Starting, "\u25D0 Starting\u2026",
         "Zarno Vovuziv \u2014 Starting\u2026", always, {Item::StopDaemon}},
        {"starting from running", Status::Running, Status::Starting, "\u25D0 Starting\u2026",
         "Zarno Vovuziv \u2014 Starting\u2026", with(always, pages), {Item::StartDaemon}},
        {"unknown value", Status::Running, Status(7), "\u25CB Stopped", "Zarno Vovuziv \u2014 Unknown",
         with(always, {Item::StartDaemon}), {Item::StopDaemon}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two changes are applied in a row because the result of Starting depends on the state
        // before it.
        MenuState m = ApplyStatus(ApplyStatus(InitialMenuState(), c.before), c.status);
        EXPECT_EQ(m.statusTitle, c.title);
        EXPECT_EQ(m.tooltip, c.tooltip);
        EXPECT_EQ(enabledItems(m), c.enabled);
        EXPECT_EQ(hiddenItems(m), c.hidden);
    }
    MenuState initial = InitialMenuState();
    EXPECT_EQ(initial.tooltip, "Zarno Vovuziv \u2014 Stopped");
    EXPECT_EQ(enabledItems(initial), with(always, {Item::StartDaemon}));
}

TEST(MenuModel, ClicksOpenPagesOnlyWithAPort) {
    // Newest first, as ClickFor expects. The first path has slashes, spaces and an ampersand, so
    // the URL shows whether it was escaped.
    std::vector<ProjectInfo> projects{{"n", "Newest", "/home/u/My Story & Co", 9}, {"o", "Old", "/o", 1}};
    using K = Click::Kind;
    struct Case {
        Item item;
        int port;
        std::vector<ProjectInfo> projects;
        K kind;
        const char* url;
    };
    // Dashboard has three outcomes here: with projects, a query naming the first one's path; with
    // none, the projects page; with port 0, nothing, although projects are there.
    const Case cases[] = {
        {Item::Projects, 8321, {}, K::OpenUrl, "http://127.0.0.1:8321/projects/"},
        {Item::Console, 8321, {}, K::OpenUrl, "http://127.0.0.1:8321/console/"},
        {Item::Settings, 8321, {}, K::OpenUrl, "http://127.0.0.1:8321/settings/"},
        {Item::Dashboard, 8321, projects, K::OpenUrl,
         "http://127.0.0.1:8321/dashboard/?projectPath=%2Fhome%2Fu%2FMy+Story+%26+Co"},
        {Item::Dashboard, 8321, {}, K::OpenUrl, "http://127.0.0.1:8321/projects/"},
        {Item::Dashboard, 0, projects, K::Nothing, ""},
        {Item::Projects, 0, {}, K::Nothing, ""},
        {Item::Settings, -1, {}, K::Nothing, ""},
        {Item::StartDaemon, 0, {}, K::StartDaemon, ""},
        {Item::StopDaemon, 8321, {}, K::StopDaemon, ""},
        {Item::Quit, 0, {}, K::Quit, ""},
        {Item::Status, 8321, {}, K::Nothing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.item));
        Click click = ClickFor(c.item, c.port, c.projects, "");
        EXPECT_EQ(click.kind, c.kind);
        EXPECT_EQ(click.url, c.url);
    }
    EXPECT_EQ(ClickFor(Item::About, 0, {}, "").kind, K::ShowAbout);
    EXPECT_EQ(ClickFor(Item::About, 0, {}, "https://example.org/").url, "https://example.org/");
}

TEST(MenuModel, QueryEscape) {
    EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
    // A space becomes a plus, so a literal plus has to become %2B to stay distinct from it.
    EXPECT_EQ(QueryEscape("a b+c&d=e/f?g#h%"), "a+b%2Bc%26d%3De%2Ff%3Fg%23h%25");
    // Escaping goes byte by byte: a two-byte UTF-8 letter gives two escapes, and the newline keeps
    // its leading zero.
    EXPECT_EQ(QueryEscape("\xC3\xA9\n"), "%C3%A9%0A");
}

}  // namespace
}  // namespace tray
