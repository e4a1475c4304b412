# Builds the web front end into OUT_DIR: runs `npm ci` in UI_DIR when node_modules is missing or
# was installed from another package-lock.json, then the Vite build. Several build folders share
# UI_DIR's node_modules, so both steps run under a lock on UI_DIR.
#
#   cmake -DUI_DIR=<ui> -DOUT_DIR=<folder> -DNPM=<npm> -DNPX=<npx> -P build_ui.cmake

foreach(var UI_DIR OUT_DIR NPM NPX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_ui.cmake needs -D${var}=...")
  endif()
endforeach()

file(LOCK ${UI_DIR} DIRECTORY GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "cannot lock ${UI_DIR}: ${lock_result}")
endif()

file(SHA256 ${UI_DIR}/package-lock.json lock_hash)
set(mark ${UI_DIR}/node_modules/.tavrin-lock-sha256)
set(installed "")
if(EXISTS ${mark})
  file(READ ${mark} installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "npm ci in ${UI_DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${rc})")
  endif()
  file(WRITE ${mark} ${lock_hash})
endif()

execute_process(COMMAND ${NPX} --no-install vite build --outDir ${OUT_DIR} --emptyOutDir
                        --logLevel warn
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the front-end build failed (${rc})")
endif()
