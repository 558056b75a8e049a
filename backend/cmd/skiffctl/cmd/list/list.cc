/*
 * Supplies the record that ties the word list to RunList, without options of its own.
 */
#include "cmd/skiffctl/cmd/list/list.h"

namespace cmd::list {

Command NewListCMD() {
  return Command{
      .word = "list",
      .short_text = "List deploy info",
      .long_text = "List deploy info",
      .options = {},
      .run = RunList,
  };
}

}  // namespace cmd::list
