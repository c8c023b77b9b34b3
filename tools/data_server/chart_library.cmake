# Installs the pages' chart library (and the page tests' browser driver) into the build tree:
# npm ci with the versions of package-lock.json. Where npm or the registry fails, the build
# goes on without the charts and says so once. STAMP records the outcome either way, so that
# the next build does not wait for an unreachable registry again; deleting it tries again.
#   cmake -DNPM=npm -DSOURCE_DIR=web -DNPM_DIR=build/data_server_web -DSTAMP=file -P this
file(MAKE_DIRECTORY ${NPM_DIR})
file(COPY_FILE ${SOURCE_DIR}/package.json ${NPM_DIR}/package.json ONLY_IF_DIFFERENT)
file(COPY_FILE ${SOURCE_DIR}/package-lock.json ${NPM_DIR}/package-lock.json ONLY_IF_DIFFERENT)
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${NPM_DIR}
  RESULT_VARIABLE status)
if(status EQUAL 0)
  file(WRITE ${STAMP} "installed\n")
  return()
endif()
file(WRITE ${STAMP} "npm ci failed: ${status}\n")
message(WARNING "npm ci failed (${status}): the data server's pages will have no charts. "
  "Delete ${STAMP} and build again to try again.")
