# The network that lomvara() read last, kept with its Laplacian and its
# connected components for the next call: fitting several models to one
# network (other responses, covariates, families or lambdas) reads and checks
# it once. A later call takes them only for a network identical() to the kept
# one (the same object is found at once; R copies an object that is changed
# while the kept reference holds it, so the kept value cannot change behind
# it). Kept only for a sparse Matrix: its value is all there is to it (an
# igraph graph refers to data outside its value), nothing in common use
# changes it in place (a data frame can be, by data.table's assignment by
# reference, and an edge list is therefore read every time), and its size is
# that of the network's edges (a dense matrix, of nodes squared, is not held
# on to). And only when reading it said nothing: a message or warning of the
# reading is said again by every call. One network at a time; nothing under
# lomvara_control(keep_analysis = FALSE).
kept_network <- new.env(parent = emptyenv())

forget_network <- function() rm(list = ls(kept_network), envir = kept_network)

# network_laplacian(network, nodes, symmetrize), or the kept Laplacian of an
# identical earlier call (`keep` FALSE neither takes nor keeps one).
read_network <- function(network, nodes, symmetrize, keep = TRUE) {
  key <- list(network = network, nodes = nodes, symmetrize = symmetrize)
  if (keep && identical(kept_network$key, key)) return(kept_network$laplacian)
  # the earlier network's memory goes back before the new one is read
  forget_network()
  said <- FALSE
  note <- function(cond) said <<- TRUE
  L <- withCallingHandlers(network_laplacian(network, nodes = nodes, symmetrize = symmetrize),
                           message = note, warning = note)
  if (keep && !said && methods::is(network, "sparseMatrix")) {
    assign("key", key, envir = kept_network)
    assign("laplacian", L, envir = kept_network)
  }
  L
}

# network_components(L), computed once for the kept Laplacian.
components_of <- function(L) {
  kept <- kept_network$laplacian
  if (is.null(kept) || !identical(kept, L)) return(network_components(L))
  if (is.null(kept_network$components)) {
    assign("components", network_components(L), envir = kept_network)
  }
  kept_network$components
}
