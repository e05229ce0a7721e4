# The deliverables use C++ as a language only: no exceptions, no RTTI, no
# thread-safe statics (they would pull in __cxa_guard_*), and they are linked
# with the C driver so that libstdc++ never becomes a dependency. What a
# library exports is decided by its linker version script alone.
function(vorn_no_cxx_runtime target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  # Under the sanitizers the runtime itself needs libstdc++-free C linking
  # too; -z defs would reject the sanitizer's late-bound symbols.
  if(NOT VORN_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
endfunction()

# On this glibc the threads library is an empty stub, so -lpthread would be
# dropped; naming the file records the NEEDED entry the binding asks for.
set(VORN_PTHREAD_NEEDED -Wl,--no-as-needed -l:libpthread.so.0)
