// Lines of the panel's own words in labels of a fixed size, in either
// language: a text that would need more room than the label has is cut with
// "…" before its tail (an error code stays in sight); the caller keeps the
// whole text for readers (the label's accessible description) and its tool
// tip.
#pragma once

#include <QString>

class QLabel;

namespace tarnwall::panel {

// `text` followed by `tail`, cut before `tail` with "…" as far as needed for
// the whole to fit `label` as the label draws it (wrapped at words when the
// label wraps, on one line when it does not). With nothing left to cut the
// result is "…" and `tail`.
QString FitLabelText(const QLabel& label, const QString& text, const QString& tail = {});

// True when `label` shows its whole text in its own rectangle: wrapped
// within its height, or on one line within its width. Rich text is measured
// as the label lays it out.
bool LabelTextFits(const QLabel& label);

}  // namespace tarnwall::panel
