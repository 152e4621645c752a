/*
 * Gives the three entry points declared in app.hpp bodies that return an Error, so every caller
 * gets a failed Status.
 */
#include "app.hpp"

namespace morvish {

Status run_app(const std::string&) { return Error("the background instance is not built yet"); }
Status clip_test(const std::vector<std::string>&) { return Error("--clip is not built yet"); }
Status sound_test(const std::vector<std::string>&) { return Error("--sound is not built yet"); }

}  // namespace morvish
