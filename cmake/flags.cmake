# One interface target with the warnings and the hardening flags; every target links it.
include(CheckPIESupported)
check_pie_supported()

add_library(velmora_flags INTERFACE)
target_compile_options(velmora_flags INTERFACE
  -Wall -Wextra -Wshadow -Wconversion
  -fstack-protector-strong
  -fno-strict-overflow)
target_link_options(velmora_flags INTERFACE -Wl,-z,relro,-z,now -Wl,--as-needed)

if(VELMORA_SANITIZE)
  target_compile_options(velmora_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmora_flags INTERFACE -fsanitize=address,undefined)
else()
  # Fortification needs optimisation and conflicts with the sanitizers' interceptors.
  target_compile_options(velmora_flags INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3>)
endif()
