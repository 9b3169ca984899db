#include "remote.hpp"

#include "labels.hpp"

namespace lumora {

std::string remote_command_script(std::string_view verb) {
  return "window.LMMusic && LMMusic.remote && LMMusic.remote('" + std::string(verb) + "');";
}

std::string click_button_script(std::string_view id) {
  return "(function(){var b=document.getElementById('" + std::string(id) + "');if(b)b.click();})();";
}

namespace {

void eval_in_main(shell::App& app, std::string script) {
  if (auto main = app.window(main_label)) (void)main->eval(std::move(script));
}

}  // namespace

void send_remote_command(shell::App& app, std::string_view verb) { eval_in_main(app, remote_command_script(verb)); }

void click_page_button(shell::App& app, std::string_view id) { eval_in_main(app, click_button_script(id)); }

}  // namespace lumora
