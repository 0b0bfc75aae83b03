# Timing of the network picture: the built-in spectral layout (degree-
# normalised Laplacian eigenvectors by a block Krylov method, finished by
# inverse iteration with a sparse Cholesky factor where that has not
# converged; each connected component on its own) and the whole plot(fit, what = "network") drawn on a
# null PDF device, on a 2-D grid, a random geometric graph and a stochastic
# block model of 1e4 and 1e5 nodes. Prints, per graph and size, the seconds
# and peak memory of the layout, the seconds of the whole picture (fit not
# included), and how well the layout's coordinates satisfy the eigenvector
# equations (the largest relative residual of the two vectors, from one
# sparse product).
#
# Usage, from the package root, against an installed lomvara:
#   Rscript bench/network-layout.R                  # n = 1e4 and 1e5
#   Rscript bench/network-layout.R --sizes=20000 --graphs=grid,rgg
#
# Peak memory is the high-water mark of the resident set (see common.R).

suppressPackageStartupMessages({
  library(Matrix)
  library(lomvara)
})
stopifnot(requireNamespace("igraph", quietly = TRUE))  # graphs.R
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(here, "graphs.R"))
source(file.path(here, "common.R"))

sizes <- as.numeric(bench_option(args, "sizes", c("10000", "100000")))
graphs <- bench_option(args, "graphs", c("grid", "rgg", "sbm"))
make <- list(grid = grid_graph, rgg = rgg_graph, sbm = sbm_graph)

# Relative residual of coordinates u as generalised eigenvectors of
# (L, D): || L u - mu D u || / || D u || with mu the Rayleigh quotient.
residual <- function(L, u) {
  d <- Matrix::diag(L)
  max(apply(u, 2, function(v) {
    v <- v - sum(d * v) / sum(d)
    Lv <- as.numeric(L %*% v)
    mu <- sum(v * Lv) / sum(d * v^2)
    sqrt(sum((Lv - mu * d * v)^2)) / sqrt(sum((d * v)^2))
  }))
}

cat(sprintf("%-5s %8s %10s %10s %12s %10s\n", "graph", "nodes", "layout_s", "layout_MB",
            "picture_s", "residual"))
for (g in graphs) {
  for (n in sizes) {
    L <- make[[g]](n, seed = 1)
    dimnames(L) <- list(as.character(seq_len(n)), as.character(seq_len(n)))
    L <- network_laplacian(L)
    lay <- measure(lomvara:::spectral_layout(L))
    # the raw eigenvector coordinates, before overlaps are spread and the
    # components packed (the graphs are connected)
    u <- lomvara:::layout_eigenvectors(lomvara:::laplacian_adjacency(L))
    set.seed(2)
    obs <- sort(sample(n, round(0.9 * n)))
    fit <- lomvara(NULL, stats::rnorm(length(obs)), network = L, node = as.character(obs),
                   lambda = 1)
    grDevices::pdf(NULL)
    pic <- measure(plot(fit, what = "network", layout = "spectral"))
    grDevices::dev.off()
    cat(sprintf("%-5s %8d %10.2f %10.0f %12.2f %10.2g\n", g, n, lay$time, lay$mem_mb, pic$time,
                residual(L, u)))
  }
}
