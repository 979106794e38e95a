// tavrun: runs a command as a background service, in place or supervised.
// The entry point reads as the list of stages; cleanup_and_exit is the one
// way out once the pid files are held.
#include <stdlib.h>

#include "process.h"
#include "proctitle.h"

static run_config config;

// As a pid namespace's first process the command must never be pid 1,
// which reaps nothing and drops the signals it does not catch.
[[gnu::cold]] static bool wants_supervision() {
  return config.use_syslog || config.child_pidfile != nullptr ||
         config.supervisor_pidfile != nullptr || config.restart_delay_secs != 0 ||
         config.stop_timeout_secs != 0 || config.record || config.stamp ||
         config.output_file != nullptr || (config.foreground && is_init());
}

// A detached supervisor always ends with status 1; -F with the status
// the service ended with.
[[noreturn]] static void cleanup_and_exit(int status) {
  flush_output();  // bytes already read from the command are never dropped
  remove_pid_files();
  exit(config.foreground ? status : ST_FAILURE);
}

[[gnu::cold]] int main(int argc, char **argv) {
  proctitle_init(argc, argv);               // before anything keeps an argument
  open_standard_descriptors();              // before anything is opened
  config = parse_command_line(argc, argv);  // exits on bad input
  acquire_resources(&config);               // output file, pid files
  // From before the fork, so the detached process is never without them.
  if (!hold_signals(&config)) cleanup_and_exit(ST_FAILURE);
  int status = config.foreground ? stay_in_foreground(&config) : detach(&config);
  if (status == ST_OK) status = write_supervisor_pidfile();
  if (status != ST_OK) cleanup_and_exit(status);
  if (!wants_supervision()) launch_child(&config, nullptr);  // does not return
  cleanup_and_exit(run_supervisor(&config));
}
