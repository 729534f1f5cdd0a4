# Run by `cmake --install`: the desktop entry, its Exec line naming the installed binary
# (written by install-desktop-entry.sh --entry). Set by the install rules before:
# MORVEX_PACKAGING (this folder), MORVEX_STAGE (a folder of the build tree) and MORVEX_BINDIR /
# MORVEX_DATADIR (relative to the prefix, or absolute).
foreach(dir MORVEX_BINDIR MORVEX_DATADIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()

set(name raveda.quorvel.call.desktop.desktop)
execute_process(COMMAND sh "${MORVEX_PACKAGING}/install-desktop-entry.sh" --entry "${MORVEX_BINDIR_FULL}/morvex"
                        "${MORVEX_STAGE}/${name}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the desktop entry could not be written (${rc})")
endif()
# A copy left by an earlier install can look up to date to file(INSTALL): it goes first.
file(REMOVE "$ENV{DESTDIR}${MORVEX_DATADIR_FULL}/applications/${name}")
file(INSTALL "${MORVEX_STAGE}/${name}" DESTINATION "${MORVEX_DATADIR_FULL}/applications"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
