/*
 * Builds the servers tab and fills it from the desktop's UiState copy. buildServersTab creates the
 * count label, the two ping buttons and an empty scrolled list once. refreshServersTab discards
 * and rebuilds every row on each call, so rows keep nothing between refreshes. Each button hands
 * its API call to backgroundAction through actionButton, and protocolLabel gives the transport
 * text that each row shows.
 */
#include "desktop/servers_tab.h"

#include "base/text.h"
#include "desktop/theme.h"
#include "desktop/window.h"

namespace tolvo::desktop {
namespace {

using namespace toolkit;

// A missing key yields an empty string, which protocolLabel replaces with its default; found
// values are lower-cased, so "TLS" and "tls" compare alike.
std::string param(const UiNode& n, const char* key) {
  auto it = n.q.find(key);
  return it == n.q.end() ? std::string() : base::toLower(it->second);
}

// The callback keeps only a weak pointer, so a button held by a widget does not keep the desktop
// alive, and a tap after the desktop is gone does nothing. Row buttons pass an empty name and set
// their own afterwards.
std::shared_ptr<Button> actionButton(Desktop& d, const char* label, const char* name,
                                     std::function<ApiReply(Desktop&)> work) {
  std::weak_ptr<Desktop> weak = d.weak_from_this();
  auto b = std::make_shared<Button>(label, [weak, work] {
    if (auto self = weak.lock()) backgroundAction(*self, work);
  });
  b->setName(name);
  return b;
}

// A row acts on the link it was built with, even when the copy has moved on since.
WidgetPtr serverRow(Desktop& d, const UiNode& n, size_t i) {
  const UiState& s = d.uiState;
  // Selection is matched by the raw link, so two nodes with the same raw link would both show as
  // selected.
  const bool selected = n.raw == s.selected;
  auto name = newCanvasText(!n.name.empty() ? n.name : n.host, hex("#F4F7FB"));
  name->setSize(13);
  if (selected) name->setStyle(TextStyle::Bold);
  name->setName("server-name:" + std::to_string(i));
  // The selected row shows whether the VPN runs in place of latency; every other row shows its
  // latency text, coloured by its latency class.
  std::shared_ptr<Text> state;
  if (selected)
    state = s.running ? newCanvasText("активен", hex("#34D399")) : newCanvasText("выбран", hex("#FBBF24"));
  else
    state = newCanvasText(latencyText(s, n.raw), latencyColor(latencyClass(s, n.raw)));
  state->setSize(11);
  state->setName("server-state:" + std::to_string(i));
  auto proto = newCanvasText(protocolLabel(n), hex("#7A8FA8"));
  proto->setSize(11);
  proto->setName("server-proto:" + std::to_string(i));
  auto bg = std::make_shared<Rectangle>(selected ? hex("#002A38/CC") : Color{0, 0, 0, 0});
  bg->setRadius(8);
  // The lambdas below outlive this call and the node reference, so they capture this copy of the
  // link rather than n.
  const std::string raw = n.raw;
  auto choose = actionButton(d, "Выбрать", "", [raw](Desktop& self) {
    return self.api->apiCall("/api/select", base::Json{{"raw", raw}});
  });
  choose->setName("server-select:" + std::to_string(i));
  auto on = actionButton(d, "Вкл", "", [raw](Desktop& self) {
    ApiReply r = self.api->apiCall("/api/select", base::Json{{"raw", raw}});
    // A failed select returns its own error, and the connect is never sent.
    if (r.error) return r;
    return self.api->apiCall("/api/connect", base::Json{{"filter", false}, {"fastest", false}});
  });
  on->setImportance(Importance::High);
  on->setName("server-on:" + std::to_string(i));
  auto text = newVBox({name, newHBox({proto, state})});
  auto row = std::make_shared<Border>(nullptr, nullptr, nullptr, newHBox({choose, on}),
                                      std::vector<WidgetPtr>{text});
  // The background sits under the padded row in the stack, so the highlight spans the whole row.
  auto stack = std::make_shared<Stack>(std::vector<WidgetPtr>{bg, std::make_shared<Padded>(row)});
  // The index in each name tells rows apart; the widgets of the third row end in ":2".
  stack->setName("server-row:" + std::to_string(i));
  return stack;
}

}  // namespace

// A missing type defaults to tcp and a missing security to reality, so a node with neither gets
// "VLESS · Vision". Other pairs fall through to upper-cased text, so type "grpc" with security
// "none" gives "GRPC · NONE".
std::string protocolLabel(const UiNode& n) {
  std::string type = param(n, "type"), security = param(n, "security");
  if (type.empty()) type = "tcp";
  if (security.empty()) security = "reality";
  if (type == "xhttp" && security == "tls") return "XHTTP · CDN";
  if (type == "xhttp" && security == "reality") return "XHTTP · REALITY";
  if (type == "tcp" && security == "reality") return "VLESS · Vision";
  return base::utf8Upper(type) + " · " + base::utf8Upper(security);
}

std::shared_ptr<ServersTab> buildServersTab(Desktop& d) {
  auto t = std::make_shared<ServersTab>();
  t->count = newLabel("Нет ключей");
  t->count->setName("server-count");
  t->ping = actionButton(d, "Пинг", "ping",
                         [](Desktop& self) { return self.api->apiCall("/api/ping", base::Json::object()); });
  t->fastest = actionButton(d, "Выбрать быстрый", "ping-fastest", [](Desktop& self) {
    return self.api->apiCall("/api/ping", base::Json{{"fastest", true}});
  });
  t->list = newVBox();
  t->list->setName("server-list");
  auto scroll = std::make_shared<VScroll>(t->list);
  scroll->setMinSize({220, 88});
  auto bar = std::make_shared<Border>(
      nullptr, nullptr, t->count, nullptr,
      std::vector<WidgetPtr>{std::make_shared<Grid>(2, std::vector<WidgetPtr>{t->ping, t->fastest})});
  t->root =
      std::make_shared<Border>(newVBox({bar}), nullptr, nullptr, nullptr, std::vector<WidgetPtr>{scroll});
  return t;
}

// Needs d.serversTab already built. An empty node list shows one placeholder label and the loop
// adds no rows; otherwise the count shows the number of nodes.
void refreshServersTab(Desktop& d) {
  ServersTab& t = *d.serversTab;
  const UiState& s = d.uiState;
  t.count->setText(s.nodes.empty() ? "Нет ключей — добавьте подписку"
                                   : std::to_string(s.nodes.size()) + " ключ(ей)");
  std::vector<WidgetPtr> rows;
  if (s.nodes.empty()) {
    auto empty = newLabel("Ключи появятся после подписки");
    empty->setName("server-empty");
    rows.push_back(empty);
  }
  for (size_t i = 0; i < s.nodes.size(); ++i) rows.push_back(serverRow(d, s.nodes[i], i));
  t.list->setChildren(std::move(rows));
}

}  // namespace tolvo::desktop
