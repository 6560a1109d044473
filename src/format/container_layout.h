// Where each region of a container lies, computed once from the regions' lengths; the header's and the footer's
// region fields are read off it.
//
//   single container                           index container of a split set
//   0        header (HeaderSize)               0        header
//   H        index block (index)               H        index block
//   H+I      data block (data)                 H+I      metadata parity
//   H+I+D    data parity (dataParity)          H+I+M    footer
//   H+I+D+P  metadata parity (metadataParity)
//   ...+M    footer (FooterSize)
//
// A single container's FECDataOffset is set even without parity (it is never 0 there); the index container of a
// split set has neither data block nor data parity, and FECDataOffset == FECDataLength == 0 marks it as such.
#pragma once

#include <cstdint>

#include "format/header.h"

namespace qarc {

struct ContainerLayout {
  bool split = false;
  uint64_t index = 0;
  uint64_t data = 0;
  uint64_t dataParity = 0;
  uint64_t metadataParity = 0;

  uint64_t IndexOffset() const { return HeaderSize; }
  uint64_t DataOffset() const { return IndexOffset() + index; }
  uint64_t DataParityOffset() const { return DataOffset() + data; }
  uint64_t MetadataParityOffset() const { return DataParityOffset() + dataParity; }
  uint64_t FooterOffset() const { return MetadataParityOffset() + metadataParity; }
  uint64_t Size() const { return FooterOffset() + FooterSize; }

  // FileIndexOffset/Length and FECDataOffset/Length (the fields the metadata parity already covers).
  void SetHeaderRegions(MainHeader& header) const;
  // MainIndexOffset/Length and MetadataFECBlockOffset/Length.
  void SetFooterRegions(Footer& footer) const;
};

}  // namespace qarc
