// HELLO feature numbers of the key-value protocol. A connection enables the ones the server's
// HELLO reply names (Conn::EnableFeature); the codec consults FeatureCollections,
// FeatureAltRequests, FeatureSyncReplication, FeatureOpenTracing, FeatureDurations and
// FeaturePreserveExpiry.
//
// The numbers are what peers send, so they stay as they are: FeatureSnappyEverywhere has the
// same number as FeatureOpenTracing.
// Thread safety: constants.
#pragma once

#include <cstdint>

namespace quillon::memd {

enum HelloFeature : uint16_t {
  FeatureDatatype = 0x01,
  FeatureTLS = 0x02,
  FeatureTCPNoDelay = 0x03,
  FeatureSeqNo = 0x04,
  FeatureTCPDelay = 0x05,
  FeatureXattr = 0x06,
  FeatureXerror = 0x07,
  FeatureSelectBucket = 0x08,
  FeatureSnappy = 0x0a,
  FeatureJSON = 0x0b,
  FeatureDuplex = 0x0c,
  FeatureClusterMapNotif = 0x0d,
  FeatureUnorderedExec = 0x0e,
  FeatureDurations = 0x0f,
  FeatureAltRequests = 0x10,
  FeatureSyncReplication = 0x11,
  FeatureCollections = 0x12,
  FeatureOpenTracing = 0x13,
  FeatureSnappyEverywhere = 0x13,
  FeaturePreserveExpiry = 0x14,
  FeaturePITR = 0x16,
  FeatureCreateAsDeleted = 0x17,
  FeatureReplaceBodyWithXattr = 0x19,
  FeatureResourceUnits = 0x1a,
  FeatureSubdocReplicaRead = 0x1c,
  FeatureClusterMapKnownVersion = 0x1d,
  FeatureDedupeNotMyVbucketClustermap = 0x1e,
  FeatureClustermapChangeNotificationBrief = 0x1f,
};

}  // namespace quillon::memd
