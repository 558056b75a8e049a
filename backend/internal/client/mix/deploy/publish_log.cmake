# The publish-log loop: event streams with reconnection, polling fallback.
skiff_unit(skiff_publish_log
  SOURCES publish_log.cc
  DEPS skiff_deploy_client skiff_sse skiff_interrupt skiff_jsoncodec skiff_utf8)

skiff_test(publish_log_test
  SOURCES publish_log_test.cc
  DEPS skiff_publish_log skiff_fake_services)

skiff_test(publish_log_stress_test
  SOURCES publish_log_stress_test.cc
  DEPS skiff_publish_log skiff_fake_services
  LABELS stress)

# Counts the threads of its own process while many streams open by a name.
skiff_test(publish_log_resolve_test
  SOURCES publish_log_resolve_test.cc
  DEPS skiff_publish_log skiff_fake_services)
