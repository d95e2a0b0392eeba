# The hardening Debian asks of a root network daemon, for every build (the packages,
# `cmake --install`, the developer's tree): fortified libc calls, strong stack
# protector, stack clash protection, CET (shadow stack and indirect branch tracking),
# PIE and full RELRO with immediate binding. The sanitizer and fuzz builds go without
# it: ASan replaces the checks the fortified calls make.
option(VELUN_HARDENING "Compile and link with the hardening flags (dpkg-buildflags hardening=+all and more)" ON)

if(VELUN_HARDENING AND NOT VELUN_SANITIZE AND NOT VELUN_FUZZ)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection=full
                      -Wformat -Werror=format-security)
  # Fortification needs the optimiser; the packages' CPPFLAGS may define it already.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
