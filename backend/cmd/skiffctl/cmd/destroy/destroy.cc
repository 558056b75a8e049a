#include "cmd/skiffctl/cmd/destroy/destroy.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::destroy {

Command NewDestroyCMD() {
  return Command{
      .word = "destroy",
      .short_text = "Destroy env with deploy.yml",
      .long_text = "Destroy env with deploy.yml",
      .options =
          {
              {'e', "env", "environment to build", &vars::Env},
              {'y', "yes", "destroy without asking first on a terminal", nullptr, &vars::Yes},
          },
      .run = RunDestroy,
  };
}

}  // namespace cmd::destroy
