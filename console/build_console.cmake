# Installs the locked npm packages when needed, then builds the console into OUT_DIR.
#   cmake -DNPM=npm -DNPX=npx -DSOURCE_DIR=console -DOUT_DIR=dist -DSTAMP=file -P build_console.cmake
set(modules ${SOURCE_DIR}/node_modules)
set(installed ${modules}/.kvt-npm-ci.stamp)

if(NOT EXISTS ${installed} OR ${SOURCE_DIR}/package-lock.json IS_NEWER_THAN ${installed})
  message(STATUS "npm ci in ${SOURCE_DIR}")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${result})")
  endif()
  file(TOUCH ${installed})
endif()

execute_process(COMMAND ${NPX} --no-install vite build --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vite build failed (${result})")
endif()
file(TOUCH ${STAMP})
