# Holds the audio engine's layering (host/src/native_audio/README.md): engine <- loading <- output.
# No file under engine/ includes a header from loading/ or output/, and no file under loading/ one
# from output/; the same holds for the matching test folders, and for what each layer's library
# links (directly or through other targets).
#
# Run by ctest as native_audio_layers:
#   cmake -DROOT=<source dir> "-DENGINE_LINKS=<targets>" "-DLOADING_LINKS=<targets>" -P <this file>

set(layers engine loading)
set(engine_forbidden "loading|output")
set(loading_forbidden "output")

set(violations "")
set(checked 0)
foreach(layer ${layers})
  set(forbidden ${${layer}_forbidden})
  foreach(base host/src/native_audio host/tests/native_audio)
    file(GLOB_RECURSE files ${ROOT}/${base}/${layer}/*.h ${ROOT}/${base}/${layer}/*.hpp
         ${ROOT}/${base}/${layer}/*.cpp ${ROOT}/${base}/${layer}/*.c)
    foreach(f ${files})
      math(EXPR checked "${checked} + 1")
      file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line ${includes})
        if(line MATCHES "[\"<]([^\">]*)[\">]")
          set(included ${CMAKE_MATCH_1})
          # Any spelling that reaches the other folder: "native_audio/output/x.h", "../output/x.h".
          if(included MATCHES "(^|/)(${forbidden})/")
            file(RELATIVE_PATH rel ${ROOT} ${f})
            list(APPEND violations "${rel} (in ${layer}/) includes \"${included}\"")
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

foreach(link ${ENGINE_LINKS})
  if(link MATCHES "^sonvex_native_audio_(loading|output)$")
    list(APPEND violations "the engine library links ${link}")
  endif()
endforeach()
foreach(link ${LOADING_LINKS})
  if(link MATCHES "^sonvex_native_audio_output$")
    list(APPEND violations "the loading library links ${link}")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "native_audio layers: no engine or loading files found under ${ROOT}")
endif()
if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "native_audio layers: a lower layer reaches into a higher one:\n  ${text}")
endif()
message(STATUS "native_audio layers: ${checked} engine and loading files checked, no upward include or link")
