# The packer's bill of materials with the SHA-256 of what the release ships.
#
# At build time (cmake -P, with IN, OUT, LINUX_PACKER, WINDOWS_PACKER and
# TEMPLATE): the packages' own copy, IN (the libraries) with a file
# component for each binary, once they are built.
#
# After each CPack generator (CPACK_POST_BUILD_SCRIPTS): the copy beside the
# packages, which alone can name the archives (a file cannot hold its own
# digest): the same document, its version 2, with each archive that lies
# there. The last generator finds all four.

# Appends to the document in variable `bom` a file component named `name`
# for the file at `path`.
function(add_file_component bom name description path)
  file(SHA256 "${path}" digest)
  string(JSON count LENGTH "${${bom}}" components)
  set(component "{\"type\": \"file\", \"bom-ref\": \"file:${name}\", \"name\": \"${name}\",
    \"description\": \"${description}\", \"hashes\": [{\"alg\": \"SHA-256\", \"content\": \"${digest}\"}]}")
  string(JSON updated SET "${${bom}}" components ${count} "${component}")
  set(${bom} "${updated}" PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR)
  set(version "${CPACK_PACKAGE_VERSION}")
  set(packages "${CPACK_PACKAGE_DIRECTORY}/packages")
  file(READ "${CPACK_QUILLARK_RELEASE_DIR}/payload-packer.cdx.json" document)
  string(JSON document SET "${document}" version 2)
  foreach(entry "payload-packer-${version}-linux-x86_64.tar.gz|the Linux packer's archive"
                "payload-packer_${version}_amd64.deb|the Linux packer's Debian package"
                "payload-packer-${version}-windows-x86_64.zip|the Windows packer's archive"
                "payload-packer-${version}-source.tar.gz|the sources and the Debian source packages they owe")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 description)
    # This generator's own package is not in its place yet.
    set(path "${packages}/${name}")
    foreach(made IN LISTS CPACK_PACKAGE_FILES)
      get_filename_component(made_name "${made}" NAME)
      if(made_name STREQUAL name)
        set(path "${made}")
      endif()
    endforeach()
    if(EXISTS "${path}")
      add_file_component(document "${name}" "${description}" "${path}")
    endif()
  endforeach()
  file(WRITE "${packages}/payload-packer-${version}.cdx.json" "${document}\n")
  return()
endif()

file(READ "${IN}" document)
add_file_component(document "bin/payload-packer"
                   "the Linux packer, fully static: bin/payload-packer in the .tar.gz, /usr/bin in the .deb"
                   "${LINUX_PACKER}")
add_file_component(document "payload-packer.exe" "the Windows packer, in the .zip" "${WINDOWS_PACKER}")
add_file_component(document "launcher-template.exe" "the launcher template that both packers carry" "${TEMPLATE}")
file(WRITE "${OUT}" "${document}\n")
