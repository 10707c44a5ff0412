#!/usr/bin/env bash
# Installs what is missing, builds, and starts the instrument.
source "$(dirname "$0")/common.sh"
install_and_build keldravon
exec ./build/keldravon
