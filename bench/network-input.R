# Benchmark of reading networks. For every graph, prints the seconds and peak
# memory of network_laplacian() on the network as an edge list and as a
# sparse adjacency matrix, next to a bare Matrix::sparseMatrix() of the same
# edges (the floor: one triplet-to-column conversion), and of
# network_components(), sub_laplacian() over 90% of the nodes (next to
# Matrix's L[keep, keep]) and the symmetry check of an adjacency matrix
# (comparing A with t(A) slot by slot, next to Matrix::isSymmetric()); and,
# for uniform random points in the unit square, of knn_network(k = 8) and
# distance_network() with the radius of mean degree 8.
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/network-input.R                 # grid, block model, points; 1e5 and 1e6 nodes
#   Rscript bench/network-input.R --sizes=1e5 --graphs=grid,points
#   Rscript bench/network-input.R --no-subset     # without Matrix's L[keep, keep]
#
# Peak memory is the high-water mark of the resident set of this R process
# during the run (see common.R), so an upper bound on what the step needs.

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
stopifnot(requireNamespace("igraph", quietly = TRUE))  # graphs.R
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

sizes <- as.numeric(bench_option(args, "sizes", c(1e5, 1e6)))
sizes <- sizes[!is.na(sizes)]
graph_names <- bench_option(args, "graphs", c("grid", "sbm", "points"))
run_subset <- !"--no-subset" %in% args
ns <- asNamespace("lomvara")

report <- function(graph, n, m, what, r) {
  cat(sprintf("%-5s %8.0f %9.0f  %-34s %7.2f s %8.0f MB\n", graph, n, m, what, r$time, r$mem_mb))
}

cat(sprintf("%-5s %8s %9s  %-34s %9s %11s\n", "graph", "nodes", "edges", "step", "time", "peak"))
for (graph in setdiff(graph_names, "points")) {
  for (n in sizes) {
    L0 <- switch(graph, grid = grid_graph(n), sbm = sbm_graph(n))
    e <- summary(as(L0, "TsparseMatrix"))
    e <- e[e$i < e$j, ]
    m <- nrow(e)
    edges <- data.frame(from = e$i, to = e$j)
    A <- sparseMatrix(i = c(e$i, e$j), j = c(e$j, e$i), x = 1, dims = c(n, n))
    rm(L0, e)
    report(graph, n, m, "bare sparseMatrix() of the edges",
           measure(sparseMatrix(i = edges$from, j = edges$to, x = 1, dims = c(n, n), symmetric = TRUE)))
    r <- measure(network_laplacian(edges, nodes = seq_len(n)))
    report(graph, n, m, "network_laplacian(edge list)", r)
    L <- r$value
    report(graph, n, m, "network_laplacian(adjacency)", measure(network_laplacian(A)))
    report(graph, n, m, "network_components()", measure(ns$network_components(L)))
    keep <- sort(sample.int(n, round(0.9 * n)))
    report(graph, n, m, "sub_laplacian(L, 90% of nodes)", measure(ns$sub_laplacian(L, keep)))
    if (run_subset) report(graph, n, m, "Matrix L[keep, keep]", measure(L[keep, keep]))
    report(graph, n, m, "symmetry: A vs t(A) slots", measure({
      tA <- t(A)
      identical(A@p, tA@p) && identical(A@i, tA@i) && all(A@x == tA@x)
    }))
    report(graph, n, m, "symmetry: Matrix::isSymmetric(A)", measure(isSymmetric(A)))
    rm(A, L, edges)
    invisible(gc(FALSE))
  }
}

if ("points" %in% graph_names) {
  for (n in sizes) {
    set.seed(1)
    xy <- cbind(stats::runif(n), stats::runif(n))
    r <- measure(knn_network(xy, k = 8))
    report("knn", n, sum(r$value) / 2, "knn_network(k = 8)", r)
    r <- measure(distance_network(xy, radius = sqrt(8 / (pi * n))))
    report("disc", n, sum(r$value) / 2, "distance_network(mean degree 8)", r)
  }
}
