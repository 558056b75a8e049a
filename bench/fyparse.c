/* The floor of reading a configuration: the file read into memory and
 * libfyaml's event parser run over it with the flags skiffctl gives it,
 * every scalar's text fetched (what any consumer of the events needs), and
 * nothing built. bench/run's scale section times skiffctl against it.
 *
 * Usage: fyparse FILE; prints the number of events. */
#include <libfyaml.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fyparse FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) {
    perror(argv[1]);
    return 1;
  }
  size_t size = 0, cap = 1 << 16;
  char* text = malloc(cap);
  size_t got;
  while (text != NULL && (got = fread(text + size, 1, cap - size, f)) > 0) {
    size += got;
    if (size == cap) text = realloc(text, cap *= 2);
  }
  fclose(f);
  if (text == NULL) return 1;

  struct fy_parse_cfg cfg = {0};
  cfg.flags = FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE;
  struct fy_parser* parser = fy_parser_create(&cfg);
  if (parser == NULL || fy_parser_set_string(parser, text, size) != 0) return 1;
  unsigned long events = 0, bytes = 0;
  struct fy_event* event;
  while ((event = fy_parser_parse(parser)) != NULL) {
    if (event->type == FYET_SCALAR) {
      size_t len = 0;
      if (fy_token_get_text(event->scalar.value, &len) != NULL) bytes += len;
    }
    ++events;
    fy_parser_event_free(parser, event);
  }
  const int failed = fy_parser_get_stream_error(parser);
  fy_parser_destroy(parser);
  free(text);
  printf("%lu events, %lu scalar bytes\n", events, bytes);
  return failed ? 1 : 0;
}
