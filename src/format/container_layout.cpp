/*
 * Copies a ContainerLayout's computed offsets and lengths into the header's and footer's region
 * fields. A split set gets zeros in both data parity fields of the header.
 */
#include "format/container_layout.h"

namespace qarc {

void ContainerLayout::SetHeaderRegions(MainHeader& header) const {
  header.FileIndexOffset = IndexOffset();
  header.FileIndexLength = index;
  header.FECDataOffset = split ? 0 : DataParityOffset();
  header.FECDataLength = split ? 0 : dataParity;
}

void ContainerLayout::SetFooterRegions(Footer& footer) const {
  footer.MainIndexOffset = IndexOffset();
  footer.MainIndexLength = index;
  footer.MetadataFECBlockOffset = MetadataParityOffset();
  footer.MetadataFECBlockLength = metadataParity;
}

}  // namespace qarc
