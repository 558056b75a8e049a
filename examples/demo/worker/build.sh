#!/bin/sh
# The worker's build: writes what its deploy step shows.
set -e
mkdir -p out
echo "worker ${SERVICE_VERSION:-dev} built for ${PROJ_ENV:-nowhere}" > out/worker.txt
echo "built out/worker.txt"
