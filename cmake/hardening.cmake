# The program and its libraries are built with the hardening Debian builds its own packages
# with: buffer checks in the C library's string and memory functions where the size is known
# (they need the optimiser, so not in Debug builds), and the relocation tables made read-only
# once every symbol is bound at start. Included once every target of the program is defined:
# the tests and the benchmark keep plain flags. The sanitizer builds leave it out: they bring
# their own checks, and replace the same functions.
if(KELDRAVON_SANITIZER STREQUAL "")
  get_property(program_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS program_targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "EXECUTABLE")
      target_compile_definitions(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE LINKER:-z,relro,-z,now)
    endif()
  endforeach()
endif()
