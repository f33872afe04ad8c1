#include "app/auth/MergeDataPrompt.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

namespace folivar {

namespace {

// A text that wraps onto as many lines as it needs within the prompt's width.
Gtk::Label* makeExplanation(const char* text, const char* style) {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->set_wrap(true);
    label->set_max_width_chars(1);
    label->set_hexpand(true);
    label->add_css_class("dim-label");
    if (style) label->add_css_class(style);
    return label;
}

}  // namespace

MergeDataPrompt::MergeDataPrompt(std::shared_ptr<AppState> appState) : appState_(appState), model_(appState) {
    set_name("merge-prompt");
    set_modal(true);
    set_resizable(false);
    set_default_size(400, 320);
    set_size_request(400, 320);

    auto* stack = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 20);
    stack->set_margin(24);
    stack->set_halign(Gtk::Align::FILL);

    auto* title = Gtk::make_managed<Gtk::Label>(MergeDataPromptModel::title);
    title->add_css_class("title-1");
    stack->append(*title);
    const std::optional<std::string> signedInAsText = model_.signedInAs();
    auto* signedInAs = Gtk::make_managed<Gtk::Label>(signedInAsText.value_or(""));
    signedInAs->set_name("merge-prompt-user");
    signedInAs->add_css_class("dim-label");
    signedInAs->set_visible(signedInAsText.has_value());
    stack->append(*signedInAs);
    auto* divider = Gtk::make_managed<Gtk::Separator>();
    divider->set_margin_top(8);
    divider->set_margin_bottom(8);
    stack->append(*divider);

    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
    texts->set_hexpand(true);
    auto* heading = Gtk::make_managed<Gtk::Label>(MergeDataPromptModel::heading);
    heading->set_xalign(0);
    heading->add_css_class("heading");
    texts->append(*heading);
    texts->append(*makeExplanation(MergeDataPromptModel::explanation, nullptr));
    texts->append(*makeExplanation(MergeDataPromptModel::mergeNote, "caption"));
    stack->append(*texts);

    auto* space = Gtk::make_managed<Gtk::Box>();
    space->set_size_request(-1, 20);
    stack->append(*space);

    auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
    buttons->set_halign(Gtk::Align::CENTER);
    auto* startFresh = Gtk::make_managed<Gtk::Button>(MergeDataPromptModel::startFreshLabel);
    startFresh->signal_clicked().connect([this] { appState_->startTask(model_.startFresh()); });
    buttons->append(*startFresh);
    auto* merge = Gtk::make_managed<Gtk::Button>(MergeDataPromptModel::mergeLabel);
    merge->add_css_class("suggested-action");
    merge->signal_clicked().connect([this] { appState_->startTask(model_.mergeMyData()); });
    buttons->append(*merge);
    stack->append(*buttons);

    set_child(*stack);
}

}  // namespace folivar
