# Joins the public root certificates, one PEM file each, into the bundle the program embeds.
# Run as `cmake -DFOLDER=<folder> -DOUTPUT=<bundle> -P public_roots.cmake`.
#
# The files are taken in the byte order of their names, so that the same set always gives the same
# bundle.
cmake_minimum_required(VERSION 3.25)

file(GLOB roots "${FOLDER}/*.crt")
list(SORT roots)
if(NOT roots)
    message(FATAL_ERROR "No root certificates (*.crt) in ${FOLDER}")
endif()
set(bundle "")
foreach(root IN LISTS roots)
    file(READ "${root}" pem)
    # Each certificate starts on a line of its own, even after a file without a final line feed.
    if(NOT pem MATCHES "\n$")
        string(APPEND pem "\n")
    endif()
    string(APPEND bundle "${pem}")
endforeach()
# Written beside and renamed, so that an interrupted build never leaves half a bundle behind.
file(WRITE "${OUTPUT}.new" "${bundle}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
