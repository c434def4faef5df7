/*
 * Builds a demo window that places most toolkit widgets on three tabs under a logo header. It
 * hands back a Gallery that holds the widgets tests drive and an events list. Each callback
 * appends a short tag such as "tap:high", "check:1" or "tab:2" to that list, so a test can act on
 * a widget and then read what fired. Dialog buttons store the latest dialog in lastDialog. The
 * custom dialog also stores its Entry.
 */
#include "toolkit/gallery.h"

#include "desktop/logo.h"
#include "desktop/theme.h"

namespace tolvo::testkit {

using namespace toolkit;

std::unique_ptr<Gallery> buildGallery(App& app) {
  auto g = std::make_unique<Gallery>();
  // Callbacks capture this raw pointer rather than the unique_ptr. The unique_ptr is moved out on
  // return, but the Gallery object stays where it is, so G stays valid while the returned Gallery
  // lives.
  Gallery* G = g.get();
  auto log = [G](std::string e) { G->events.push_back(std::move(e)); };
  app.setTheme(desktop::newTolvoTheme());
  Window& w = app.newWindow("TOLVO-VPN");
  Resource logo{"tolvo-logo-round", desktop::roundLogoPNG()};
  app.setIcon(logo);

  g->label = newLabel("Подключено · Нидерланды ● ↑ 1.5 КБ · ↓ 2.0 МБ");
  g->label->setName("label");
  g->label->setAlign(Align::Center);
  // parseColor returns a result that .value() unwraps. The literal colours here are expected to
  // parse.
  g->canvasText = newCanvasText("TOLVO_vpn", parseColor("#04CDFF").value());
  g->canvasText->setStyle(TextStyle::Bold);
  g->canvasText->setSize(16);
  g->canvasText->setName("canvas-text");
  g->wrapped = newLabel("Длинная строка с переносом по словам: съешь же ещё этих мягких французских булок.");
  g->wrapped->setWrap(true);
  g->wrapped->setName("wrapped");
  auto mono = newLabel("mono 0123 · моно");
  mono->setStyle(TextStyle::Mono);
  mono->setName("mono");
  g->rich = std::make_shared<RichText>(
      std::vector<Segment>{{"Отключено", TextStyle::Bold, "helperText", "placeholder"},
                           {" и ещё", TextStyle::Regular, "text", "warning"}});
  g->rich->setWrap(true);
  g->rich->setName("rich");
  g->check = std::make_shared<Check>("Автоподключение",
                                     [log](bool on) { log(std::string("check:") + (on ? "1" : "0")); });
  g->check->setName("check");
  // Refuses to be cleared, the way a last protocol box does: its handler sets it again.
  g->guard = std::make_shared<Check>("TCP · VLESS", nullptr);
  g->guard->setChecked(true);
  g->guard->setOnChanged([G, log](bool on) {
    log(std::string("guard:") + (on ? "1" : "0"));
    if (!on) G->guard->setChecked(true);
  });
  g->guard->setName("guard");
  g->select = std::make_shared<Select>(std::vector<std::string>{"всё через VPN", "РФ напрямую · вне VPN"},
                                       [log](const std::string& s) { log("select:" + s); });
  g->select->setSelected("всё через VPN");
  g->select->setName("select");
  // Drops anything logged while the widgets above were set up, so the list starts empty before
  // tests act.
  g->events.clear();
  g->medium = std::make_shared<Button>("Пинг", [log] { log("tap:medium"); });
  g->medium->setName("medium");
  g->high = std::make_shared<Button>("ВКЛ", [log] { log("tap:high"); });
  g->high->setImportance(Importance::High);
  g->high->setName("high");
  g->danger = std::make_shared<Button>("Выход", [log] { log("tap:danger"); });
  g->danger->setImportance(Importance::Danger);
  g->danger->setName("danger");
  g->disabled = std::make_shared<Button>("Нельзя", [log] { log("tap:disabled"); });
  g->disabled->disable();
  g->disabled->setName("disabled");
  // A single row of four buttons. The disabled one is meant to log nothing when pressed.
  auto buttons =
      std::make_shared<Grid>(4, std::vector<WidgetPtr>{g->medium, g->high, g->danger, g->disabled});
  g->entry = std::make_shared<Entry>(true);
  g->entry->setPlaceholder("http://…/sub/… · hy2:// · Ctrl+V");
  g->entry->setMinRows(2);
  g->entry->setWrap(true);
  g->entry->setName("entry");
  // The hook logs the carried text. It then inserts its own fixed string rather than the carried
  // text, so a test can tell the hook ran.
  g->entry->setPasteHook([log](const std::string& carried, std::function<void(std::string)> insert) {
    log("paste:" + carried);
    insert("вставлено");
  });
  auto cardButton = std::make_shared<Button>("Добавить", [log] { log("tap:card"); });
  cardButton->setImportance(Importance::High);
  // The card's body is a Border whose right-hand slot holds the button, with the label in the
  // centre.
  auto card =
      std::make_shared<Card>("", "",
                             std::make_shared<Border>(nullptr, nullptr, nullptr, cardButton,
                                                      std::vector<WidgetPtr>{newLabel("В буфере — ссылка")}));
  card->setName("card");
  g->progress = std::make_shared<ProgressBar>();
  g->progress->setValue(0.42);
  g->progress->setName("progress");
  auto box = std::make_shared<Rectangle>(parseColor("#001028").value());
  box->setStroke(parseColor("#04CDFF/59").value(), 1);
  box->setRadius(12);
  box->setMinSize({1, 40});
  auto dot = std::make_shared<Circle>(parseColor("#34D399").value());
  dot->setMinSize({10, 10});
  // A transparent 12×12 square stacked under the centred 10×10 dot, which reserves a fixed slot
  // for the dot.
  auto dotSquare = std::make_shared<Rectangle>(Color{0, 0, 0, 0});
  dotSquare->setMinSize({12, 12});
  auto status = std::make_shared<Stack>(std::vector<WidgetPtr>{
      box, std::make_shared<Padded>(std::make_shared<Border>(
               nullptr, nullptr,
               std::make_shared<Stack>(std::vector<WidgetPtr>{dotSquare, std::make_shared<Center>(dot)}),
               nullptr, std::vector<WidgetPtr>{newLabel("Статус в рамке")}))});
  status->setName("status");
  auto image = std::make_shared<Image>(logo);
  image->setMinSize({64, 64});
  image->setName("image");
  g->image = image;
  auto circle = std::make_shared<Circle>(parseColor("#04CDFF/18").value());
  circle->setMinSize({88, 88});
  auto power = std::make_shared<Center>(
      std::make_shared<Stack>(std::vector<WidgetPtr>{circle, std::make_shared<Center>(image)}));
  auto widgets =
      newVBox({g->canvasText, g->label, g->wrapped, mono, g->rich, g->check, g->guard, g->select, buttons,
               std::make_shared<Separator>(), g->entry, card, status, g->progress, power});
  auto scroll = std::make_shared<VScroll>(widgets);
  scroll->setMinSize({220, 200});
  scroll->setName("scroll");

  // The dialog buttons capture the window by reference. The window must outlive them.
  g->openInfo = std::make_shared<Button>(
      "Сведения", [G, &w] { G->lastDialog = showInformation("TOLVO-VPN", "Ссылка вставлена", w); });
  g->openInfo->setName("open-info");
  auto openError =
      std::make_shared<Button>("Ошибка", [G, &w] { G->lastDialog = showError(base::Error("нет сети"), w); });
  openError->setName("open-error");
  g->openConfirm = std::make_shared<Button>("Вопрос", [G, log, &w] {
    G->lastDialog = showConfirm(
        "VPN", "Отключить VPN?", [log](bool ok) { log(std::string("confirm:") + (ok ? "1" : "0")); }, w);
  });
  g->openConfirm->setName("open-confirm");
  // Each press makes a fresh Entry and dialog and replaces customEntry. The callback reads
  // customEntry when it fires, so the log shows whatever was typed into the newest dialog.
  g->openCustom = std::make_shared<Button>("Своё окно", [G, log, &w] {
    G->customEntry = std::make_shared<Entry>(true);
    G->customEntry->setPlaceholder("Ctrl+V · вставьте ссылку подписки");
    G->customEntry->setName("custom-entry");
    auto d = newCustomConfirm(
        "Ссылка подписки", "Вставить", "Отмена", std::make_shared<VScroll>(G->customEntry),
        [G, log](bool ok) { log(std::string("custom:") + (ok ? "1:" : "0:") + G->customEntry->text()); }, w);
    d->resize({440, 220});
    d->show();
    G->lastDialog = d;
  });
  g->openCustom->setName("open-custom");
  auto grid = std::make_shared<Grid>(
      2, std::vector<WidgetPtr>{g->openInfo, openError, g->openConfirm, g->openCustom});
  auto dialogsTab = newVBox({newLabel("Диалоги"), grid});

  g->tabs = std::make_shared<Tabs>();
  g->tabs->addTab("Главная", scroll);
  g->tabs->addTab("Окна", dialogsTab);
  g->tabs->addTab("Пусто", std::make_shared<Center>(newLabel("пусто")));
  // Logs the index of the newly chosen tab.
  g->tabs->setOnChanged([log](int i) { log("tab:" + std::to_string(i)); });
  g->tabs->setName("tabs");

  auto hdrImage = std::make_shared<Image>(logo);
  hdrImage->setMinSize({28, 28});
  auto title = newCanvasText("TOLVO", parseColor("#F4F7FB").value());
  title->setStyle(TextStyle::Bold);
  title->setSize(16);
  auto plus = std::make_shared<Button>("+", [log] { log("tap:plus"); });
  plus->setImportance(Importance::High);
  auto bar = std::make_shared<Rectangle>(parseColor("#000010").value());
  bar->setMinSize({1, 44});
  auto header = std::make_shared<Stack>(
      std::vector<WidgetPtr>{bar, std::make_shared<Padded>(std::make_shared<Border>(
                                      nullptr, nullptr, newHBox({hdrImage, title}), plus,
                                      std::vector<WidgetPtr>{std::make_shared<Spacer>()}))});
  w.setContent(std::make_shared<Border>(header, nullptr, nullptr, nullptr, std::vector<WidgetPtr>{g->tabs}));
  // Closing the window is intercepted. It logs "close" and hides the window.
  w.setCloseIntercept([log, &w] {
    log("close");
    w.hide();
  });
  w.resize({400, 640});
  w.centerOnScreen();
  w.show();
  return g;
}

}  // namespace tolvo::testkit
