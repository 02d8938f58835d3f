// The panel's modal boxes answered in advance: questions take their answers
// from a queue (No when it is empty), and every box is recorded.
#pragma once

#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "panel/Dialogs.h"

namespace tarnwall::test {

class FakePanelDialogs final : public panel::Dialogs {
 public:
  struct Box {
    QWidget* parent;
    QString title;
    QString text;
  };
  struct State {
    std::deque<bool> answers;
    // Runs while a question is open, before it is answered: what the user
    // sees behind the box.
    std::function<void()> whileAsking;
    std::vector<Box> questions;
    std::vector<Box> warnings;
  };

  explicit FakePanelDialogs(std::shared_ptr<State> state) : state(std::move(state)) {}

  bool askYesNo(QWidget* parent, const QString& title, const QString& text) override {
    state->questions.push_back({parent, title, text});
    if (state->whileAsking) state->whileAsking();
    if (state->answers.empty()) return false;
    const bool answer = state->answers.front();
    state->answers.pop_front();
    return answer;
  }
  void warn(QWidget* parent, const QString& title, const QString& text) override {
    state->warnings.push_back({parent, title, text});
  }

 private:
  std::shared_ptr<State> state;
};

}  // namespace tarnwall::test
