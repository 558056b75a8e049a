/*
 * Describes the list command as data; the root stores the value of -o in vars::Output, where
 * RunList checks it.
 */
#include "cmd/skiffctl/cmd/list/list.h"

#include "cmd/skiffctl/internal/vars/vars.h"

namespace cmd::list {

Command NewListCMD() {
  return Command{
      .word = "list",
      .short_text = "List deploy info",
      .long_text = "List deploy info",
      .options =
          {
              {'o', "output", "output format: json (the default) or table", &vars::Output},
          },
      .run = RunList,
  };
}

}  // namespace cmd::list
