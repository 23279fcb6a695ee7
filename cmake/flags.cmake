# One interface target with the warnings and the hardening flags; every target links it.
include(CheckPIESupported)
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_pie_supported()

add_library(velmora_flags INTERFACE)
target_compile_options(velmora_flags INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wformat=2
  -fstack-protector-strong -fstack-clash-protection
  -fno-strict-overflow)
target_link_options(velmora_flags INTERFACE -Wl,-z,relro,-z,now -Wl,--as-needed)

# Control-flow protection: CET on x86-64, PAC and BTI on aarch64. Each flag is
# taken where the compiler accepts it for the target.
check_cxx_compiler_flag(-fcf-protection=full VELMORA_HAVE_CF_PROTECTION)
check_cxx_compiler_flag(-mbranch-protection=standard VELMORA_HAVE_BRANCH_PROTECTION)
if(VELMORA_HAVE_CF_PROTECTION)
  target_compile_options(velmora_flags INTERFACE -fcf-protection=full)
elseif(VELMORA_HAVE_BRANCH_PROTECTION)
  target_compile_options(velmora_flags INTERFACE -mbranch-protection=standard)
endif()

if(VELMORA_WERROR)
  target_compile_options(velmora_flags INTERFACE -Werror)
endif()

if(VELMORA_SANITIZE STREQUAL "thread")
  target_compile_options(velmora_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(velmora_flags INTERFACE -fsanitize=thread)
  # ThreadSanitizer does not model std::atomic_thread_fence, and g++ warns at
  # each one that Asio's headers inline (handler invocation, reference counts).
  # Asio's scheduler hands handlers over under a mutex, which it does see.
  target_compile_options(velmora_flags INTERFACE -Wno-tsan)
elseif(VELMORA_SANITIZE)
  target_compile_options(velmora_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmora_flags INTERFACE -fsanitize=address,undefined)
else()
  # Fortification needs optimisation and conflicts with the sanitizers' interceptors.
  target_compile_options(velmora_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>)
  # The release executable: each function and object in a section of its own,
  # so that the linker drops what nothing reaches, and link-time optimisation
  # across the areas (two jobs, as the builds of this machine share it).
  # Archives of LTO objects need the compiler's ar and ranlib.
  target_compile_options(velmora_flags INTERFACE
    $<$<CONFIG:Release>:-ffunction-sections -fdata-sections -flto=2 -fno-fat-lto-objects>)
  # g++ 12 reports each coroutine's frame type, made anew in every file that
  # calls it, as an ODR violation at the link: -Wno-odr keeps those out.
  target_link_options(velmora_flags INTERFACE $<$<CONFIG:Release>:-Wl,--gc-sections -flto=2 -Wno-odr>)
  # Relative relocations packed (DT_RELR, glibc 2.36 and later): the loader
  # reads a few kB instead of 160 kB of .rela.dyn at each start.
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VELMORA_HAVE_PACKED_RELOCS)
  if(VELMORA_HAVE_PACKED_RELOCS)
    target_link_options(velmora_flags INTERFACE $<$<CONFIG:Release>:-Wl,-z,pack-relative-relocs>)
  endif()
  # The functions the agent runs from start-up to rest (cmake/text-order.txt,
  # written by scripts/text-order) are placed together ahead of the rest of the
  # code, so that the pages it keeps mapped at rest are few: the kernel maps
  # the pages of an executable 64 kB around each one touched, and with the
  # code in link order nearly every such window holds something the agent
  # runs. -ffunction-sections at the link gives each function of the
  # link-time optimised code a section of its own, as the script needs.
  set(text_order ${PROJECT_SOURCE_DIR}/cmake/text-order.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${text_order})
  file(STRINGS ${text_order} text_sections REGEX "^[^#]")
  # A function's section is .text.NAME, or .text.unlikely.NAME or
  # .text.startup.NAME where g++ judged it cold or run once at start-up.
  list(TRANSFORM text_sections REPLACE "^(.+)$" "    *(.text.\\1 .text.unlikely.\\1 .text.startup.\\1)")
  list(JOIN text_sections "\n" text_sections)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/text-order.ld
       CONTENT "SECTIONS\n{\n  .text.resident :\n  {\n${text_sections}\n  }\n}\nINSERT BEFORE .text;\n" @ONLY)
  # Only with a linker that takes such a script (GNU ld does; gold and mold
  # do not): elsewhere the code stays in link order.
  check_linker_flag(CXX "-Wl,-T,${PROJECT_BINARY_DIR}/text-order.ld" VELMORA_HAVE_TEXT_ORDER)
  if(VELMORA_HAVE_TEXT_ORDER)
    target_link_options(velmora_flags INTERFACE
      $<$<CONFIG:Release>:-ffunction-sections -Wl,-T,${PROJECT_BINARY_DIR}/text-order.ld>)
    set_property(TARGET velmora_flags APPEND PROPERTY
      INTERFACE_LINK_DEPENDS $<$<CONFIG:Release>:${PROJECT_BINARY_DIR}/text-order.ld>)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(CMAKE_AR "${CMAKE_CXX_COMPILER_AR}" CACHE FILEPATH "ar for LTO objects" FORCE)
    set(CMAKE_RANLIB "${CMAKE_CXX_COMPILER_RANLIB}" CACHE FILEPATH "ranlib for LTO objects" FORCE)
  endif()
endif()
