# One interface target with the warnings and the hardening flags; every target links it.
include(CheckPIESupported)
include(CheckCXXCompilerFlag)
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
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(CMAKE_AR "${CMAKE_CXX_COMPILER_AR}" CACHE FILEPATH "ar for LTO objects" FORCE)
    set(CMAKE_RANLIB "${CMAKE_CXX_COMPILER_RANLIB}" CACHE FILEPATH "ranlib for LTO objects" FORCE)
  endif()
endif()
