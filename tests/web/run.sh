#!/bin/sh
# Runs the page tests (usage: run.sh BUILD_DIR). Installs the pinned
# Playwright client on first use; it drives the system's Chromium and never
# downloads a browser of its own.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR}
export PT_BINARY_DIR="${PT_BINARY_DIR:-$build}"
export PT_WEB_OUT="${PT_WEB_OUT:-$PT_BINARY_DIR/test-output/web}"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 --test-reporter=spec page.test.mjs report.test.mjs cancel.test.mjs
