# Builds data/nc_sids.rda and data/nc_adjacency.rda: sudden infant death
# syndrome (SIDS) counts in the 100 counties of North Carolina, 1974-78 and
# 1979-84, with births, and the counties' adjacency, from the spData package
# (data sets nc.sids and ncCR85.nb, after Cressie 1993).
# Run from the package root: Rscript data-raw/nc_sids.R
library(spData)
nc <- spData::nc.sids
nb <- spData::ncCR85.nb
stopifnot(identical(as.numeric(attr(nb, "region.id")), nc$CNTY.ID))
county <- rownames(nc)
rate74 <- sum(nc$SID74) / sum(nc$BIR74)
rate79 <- sum(nc$SID79) / sum(nc$BIR79)
nc_sids <- data.frame(
  county = county,
  births74 = as.integer(nc$BIR74), sids74 = as.integer(nc$SID74),
  nonwhite74 = nc$NWBIR74 / nc$BIR74, expected74 = nc$BIR74 * rate74,
  births79 = as.integer(nc$BIR79), sids79 = as.integer(nc$SID79),
  nonwhite79 = nc$NWBIR79 / nc$BIR79, expected79 = nc$BIR79 * rate79,
  east = nc$east, north = nc$north,
  stringsAsFactors = FALSE
)
from <- rep(seq_along(nb), lengths(nb))
to <- unlist(nb)
keep <- to > 0 & from < to
nc_adjacency <- data.frame(from = county[from[keep]], to = county[to[keep]],
                           stringsAsFactors = FALSE)
save(nc_sids, file = "data/nc_sids.rda", compress = "xz")
save(nc_adjacency, file = "data/nc_adjacency.rda", compress = "xz")
