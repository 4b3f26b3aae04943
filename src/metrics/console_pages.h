#pragma once
// The console's pages: static and self-contained (no script, font or style
// from elsewhere: the machines they are opened on often have no internet).
// They carry no data of their own; their scripts fetch it as JSON and put
// it in the page as text, never as markup, so whatever bytes a unit sends
// as its phone or an error holds show as what they are.

namespace metrics {

extern const char* const kFleetPage;
extern const char* const kUnitPage;
extern const char* const kLoginPage;

}  // namespace metrics
