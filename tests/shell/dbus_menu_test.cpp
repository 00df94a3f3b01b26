// The tray menu's com.canonical.dbusmenu object, call by call: every method and property of the
// interface with what a tray host sends (and what a faulty one might), answered without a bus.
#include "shell/dbus_menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A reply as GVariant's text, or "error: <code> <message>".
std::string answer(shell::DbusMenu& menu, const char* method, const char* parameters) {
  GVariant* in =
      g_variant_ref_sink(g_variant_parse(nullptr, parameters, nullptr, nullptr, nullptr));
  EXPECT_NE(in, nullptr) << parameters;
  GError* error = nullptr;
  // Errors become "error: <code> <message>", so an error case compares against one string, for
  // example "error: 16 no menu item 63". The reply is only printed when no error was set.
  GVariant* reply = menu.call(method, in, &error);
  g_variant_unref(in);
  std::string text;
  if (error) {
    text = "error: " + std::to_string(error->code) + " " + error->message;
    g_error_free(error);
  } else if (reply) {
    g_variant_ref_sink(reply);
    // FALSE prints without type annotations, except where the text would be ambiguous. So the
    // expected replies show "@av []" only for empty arrays, while Properties, which prints with
    // TRUE, expects "uint32 3".
    gchar* printed = g_variant_print(reply, FALSE);
    text = printed;
    g_free(printed);
    g_variant_unref(reply);
  }
  // Empty when menu.call gave neither an error nor a reply.
  return text;
}

// Every reply starts with revision 2: a new menu is at 1, and the single set_entries call raises
// it to 2. GetLayout with depth 1 and ['label'] keeps only that property. So the separator's dict
// comes back empty and the root loses children-display. EventGroup still delivers the clicks on 60
// and 62 and returns only the unknown id 99. The root event (0) is not an error.
TEST(DbusMenu, MethodsAnswerAsAHostExpects) {
  struct Case {
    const char* method;
    const char* parameters;
    std::string reply;
    // Ids passed to the menu's callback, in order. A separator, a non-click event or an unknown id
    // adds nothing.
    std::vector<int> clicked;  // ids the owner heard of
  } cases[] = {
      {"GetLayout",
       "(0, -1, @as [])",
       "(2, (0, {'children-display': <'submenu'>}, [<(60, {'label': <'Open'>}, @av [])>, "
       "<(61, {'type': <'separator'>}, @av [])>, <(62, {'label': <'Exit__now'>}, @av [])>]))",
       {}},
      {"GetLayout", "(0, 0, @as [])", "(2, (0, {'children-display': <'submenu'>}, []))", {}},
      {"GetLayout",
       "(0, 1, ['label'])",
       "(2, (0, {}, [<(60, {'label': <'Open'>}, @av [])>, <(61, @a{sv} {}, @av [])>, "
       "<(62, {'label': <'Exit__now'>}, @av [])>]))",
       {}},
      {"GetLayout", "(62, -1, @as [])", "(2, (62, {'label': <'Exit__now'>}, []))", {}},
      {"GetLayout", "(63, -1, @as [])", "error: 16 no menu item 63", {}},
      {"GetLayout", "(-5, -1, @as [])", "error: 16 no menu item -5", {}},
      {"GetGroupProperties",
       "(@ai [], @as [])",
       "([(60, {'label': <'Open'>}), (61, {'type': <'separator'>}), "
       "(62, {'label': <'Exit__now'>})],)",
       {}},
      {"GetGroupProperties", "([62, 99, 60], ['type'])", "([(62, {}), (60, {})],)", {}},
      {"GetProperty", "(60, 'label')", "(<'Open'>,)", {}},
      {"GetProperty", "(61, 'type')", "(<'separator'>,)", {}},
      {"GetProperty", "(61, 'label')", "error: 16 no property label", {}},
      {"GetProperty", "(0, 'label')", "error: 16 no menu item 0", {}},
      {"Event", "(60, 'clicked', <0>, uint32 0)", "()", {60}},
      {"Event", "(62, 'clicked', <''>, uint32 7)", "()", {62}},
      {"Event", "(61, 'clicked', <0>, uint32 0)", "()", {}},  // a separator
      {"Event", "(60, 'hovered', <0>, uint32 0)", "()", {}},
      {"Event", "(0, 'opened', <0>, uint32 0)", "()", {}},  // the root
      {"Event", "(63, 'clicked', <0>, uint32 0)", "error: 16 no menu item 63", {}},
      {"EventGroup",
       "([(60, 'clicked', <0>, uint32 0), (99, 'clicked', <0>, uint32 0), (0, 'closed', <0>, "
       "uint32 0), "
       "(62, 'clicked', <0>, uint32 0)],)",
       "([99],)",
       {60, 62}},
      {"AboutToShow", "(0,)", "(false,)", {}},
      {"AboutToShowGroup", "([60, 61],)", "([], [])", {}},
      {"Unknown", "()", "error: 19 unknown method Unknown", {}},
  };
  // Each case gets a new menu and a new clicked list, so revisions and clicks from one case never
  // reach the next.
  for (const Case& c : cases) {
    std::vector<int> clicked;
    shell::DbusMenu menu([&](int id) { clicked.push_back(id); });
    // The three entries get ids 60, 61 and 62 under root 0. "-" becomes a separator, and
    // "Exit_now" shows as the label "Exit__now".
    menu.set_entries(shell::build_tray_menu({"Open", "-", "Exit_now"}));
    EXPECT_EQ(answer(menu, c.method, c.parameters), c.reply) << c.method << c.parameters;
    EXPECT_EQ(clicked, c.clicked) << c.method << c.parameters;
  }
}

// A new empty menu is at revision 1, and each set_entries raises it by one, even when the entries
// do not change the layout: 1 + 2 = 3. With no entries the root has no children-display, and
// GetGroupProperties with no ids lists nothing.
TEST(DbusMenu, AnEmptyMenuHasNoChildrenAndEveryChangeIsARevision) {
  shell::DbusMenu menu([](int) {});
  EXPECT_EQ(answer(menu, "GetLayout", "(0, -1, @as [])"), "(1, (0, {}, []))");
  menu.set_entries(shell::build_tray_menu({"A"}));
  menu.set_entries(shell::build_tray_menu({}));
  EXPECT_EQ(answer(menu, "GetLayout", "(0, -1, @as [])"), "(3, (0, {}, []))");
  EXPECT_EQ(answer(menu, "GetGroupProperties", "(@ai [], @as [])"), "([],)");
}

TEST(DbusMenu, Properties) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"Version", "uint32 3"},
      {"TextDirection", "'ltr'"},
      {"Status", "'normal'"},
      {"IconThemePath", "@as []"},
  };
  for (const Case& c : cases) {
    // property is called as a static, with no menu built. The printing uses TRUE, so the type
    // stays in the text.
    GVariant* value = g_variant_ref_sink(shell::DbusMenu::property(c.name));
    gchar* printed = g_variant_print(value, TRUE);
    EXPECT_STREQ(printed, c.value) << c.name;
    g_free(printed);
    g_variant_unref(value);
  }
}

TEST(DbusMenu, LabelsDoubleUnderscores) {
  struct Case {
    const char* text;
    const char* label;
  } cases[] = {{"Open", "Open"}, {"Exit_now", "Exit__now"}, {"__", "____"}, {"", ""}};
  // Each underscore is doubled, so "__" gives "____" and "" stays "".
  for (const Case& c : cases) EXPECT_EQ(shell::dbusmenu_label(c.text), c.label) << c.text;
}

}  // namespace
