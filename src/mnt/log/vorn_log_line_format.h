// The words of a log line and of a crash's trace, spelled once: the library
// writes them and vorn-crash reads them, both from this file, so the writer
// and the reader cannot drift apart. Plain char arrays, so the library (built
// without the C++ runtime) and the handler use them as they are.
//
// A line:   "YYYY-MM-DD hh:mm:ss [pid:P][tid:T][LEVEL]: message"
// A trace:  "fault: SIGSEGV writing address 0x0 (not mapped) at instruction 0x..."
//           "################# trace_info_N ##################"
//           one line per frame
//           "################# trace_info_N ##################"
//           "module: PATH build-id HEX" (or "build-id none"), one per module
#ifndef VORN_LOG_LINE_FORMAT_H
#define VORN_LOG_LINE_FORMAT_H

namespace vorn::line_format {

// The prefix, between the time and the message.
constexpr char k_pid_head[] = " [pid:";
constexpr char k_tid_head[] = "][tid:";
constexpr char k_level_head[] = "][";
constexpr char k_level_tail[] = "]: ";

// The levels, in the order of their numbers; a number outside them is named
// k_level_unknown.
constexpr char k_level_debug[] = "DEBUG";
constexpr char k_level_info[] = "INFO";
constexpr char k_level_warn[] = "WARN";
constexpr char k_level_error[] = "ERROR";
constexpr char k_level_exception[] = "EXCEPTION";  // the level of every line of a trace
constexpr char k_level_unknown[] = "UNKNOWN";

// The first line a process writes once its log is set up: a process started
// anew, whose traces still open were cut short.
constexpr char k_log_started[] = "log init success.";

// The marker that opens and closes a trace, around the signal's number.
constexpr char k_marker_head[] = "################# trace_info_";
constexpr char k_marker_tail[] = " ##################";

// The line before the opening marker for a fault the processor raised.
constexpr char k_fault_head[] = "fault: ";

// The lines after the closing marker, one per module of the trace.
constexpr char k_module_head[] = "module: ";
constexpr char k_build_id_head[] = " build-id ";
constexpr char k_no_build_id[] = "none";

// The C library's signal restorer on x86-64, where the kernel returns every
// handler to: mov $15, %rax; syscall (rt_sigreturn). The handler knows by
// these bytes that the kernel called it; the reader knows the frame of the
// signal's trampoline by them.
constexpr unsigned char k_restorer_code[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};

// The handler's own functions, on top of every trace it writes, by the
// names their frames have in the log (the run's entry is in an anonymous
// namespace, so its name is the mangled one); the reader leaves their frames
// out unless asked for them. The signal's trampoline below them is the C
// library's, known by its code (k_restorer_code).
constexpr const char *k_handler_frames[] = {"vorn_exception_trace", "_ZN12_GLOBAL__N_19run_fatalEPv",
                                            "vorn_run_on_stack_x86_64", "vorn_exception_proc"};

}  // namespace vorn::line_format

#endif  // VORN_LOG_LINE_FORMAT_H
