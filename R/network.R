#' Graph Laplacian of a network
#'
#' Turns a network into its graph Laplacian \eqn{L = D - A}, where \eqn{A} is
#' the (weighted) adjacency matrix and \eqn{D} the diagonal matrix of its row
#' sums, so that \eqn{\alpha' L \alpha = \sum_{i<j} a_{ij} (\alpha_i -
#' \alpha_j)^2}.
#'
#' @param network the network, one of
#'   \itemize{
#'   \item a square, symmetric, non-negative adjacency matrix (a base matrix or
#'     a sparse matrix of the \pkg{Matrix} package); entries are edge weights;
#'   \item a two-column edge list (matrix or data frame) of node names or
#'     numbers, with an optional third numeric column of edge weights;
#'     repeated edges have their weights added (a square numeric matrix is
#'     always read as an adjacency matrix: give a two- or three-edge list as
#'     a data frame);
#'   \item an undirected \code{igraph} graph (needs the \pkg{igraph} package),
#'     with the edge attribute \code{weight} used when present;
#'   \item a graph Laplacian as returned by this function (a symmetric matrix
#'     with non-positive off-diagonal entries and zero row sums), which is
#'     returned unchanged apart from its class.
#'   }
#' @param nodes optional character vector of node names fixing the set and
#'   order of the nodes. Needed for an edge list when some nodes have no edge;
#'   for an edge list without it the nodes are the sorted distinct names
#'   (sorted as numbers when all are numbers).
#'
#' @details Self-loops (diagonal entries of an adjacency matrix, edges from a
#'   node to itself) are dropped: they do not change \eqn{\alpha' L \alpha}.
#'   Disconnected networks and isolated nodes are allowed; see
#'   \code{\link{lomvara}} for what they mean for each family. Nodes without
#'   names are named \code{"1"}, \code{"2"}, ...; observations are matched to
#'   nodes by these names.
#'
#' @return A sparse symmetric matrix (class \code{"dsCMatrix"} of the
#'   \pkg{Matrix} package) with the node names as row and column names.
#' @seealso \code{\link{lomvara}}, \code{\link{karate}}
#' @examples
#' # a path 1 - 2 - 3 and an isolated node 4, from an edge list
#' network_laplacian(data.frame(from = c(1, 2), to = c(2, 3)), nodes = 1:4)
#'
#' # the same from an adjacency matrix with a weighted edge
#' A <- matrix(0, 3, 3, dimnames = list(letters[1:3], letters[1:3]))
#' A["a", "b"] <- A["b", "a"] <- 2
#' A["b", "c"] <- A["c", "b"] <- 1
#' network_laplacian(A)
#'
#' # the bundled karate club network
#' L <- network_laplacian(karate)
#' dim(L)
#' @export
network_laplacian <- function(network, nodes = NULL) {
  if (!is.null(nodes)) {
    if (!(is.character(nodes) || is.numeric(nodes) || is.factor(nodes)) ||
        anyNA(nodes) || anyDuplicated(as.character(nodes))) {
      stop_arg("nodes", "must be a vector of distinct node names without NA.")
    }
    nodes <- as.character(nodes)
  }
  A <- adjacency_of(network, nodes)
  L <- Matrix::Diagonal(x = Matrix::rowSums(A)) - A
  L <- Matrix::forceSymmetric(methods::as(L, "CsparseMatrix"))
  dimnames(L) <- list(rownames(A), rownames(A))
  L
}

# Weighted adjacency (sparse, symmetric pattern, zero diagonal, named) of any
# accepted network representation.
adjacency_of <- function(network, nodes = NULL) {
  if (inherits(network, "igraph")) return(adjacency_of_igraph(network, nodes))
  if (is.data.frame(network) || (is.matrix(network) && ncol(network) %in% 2:3 &&
                                 nrow(network) != ncol(network))) {
    return(adjacency_of_edges(network, nodes))
  }
  if (is.matrix(network) && ncol(network) == 2L && !is.numeric(network)) {
    return(adjacency_of_edges(network, nodes))
  }
  if (!(is.matrix(network) || methods::is(network, "Matrix"))) {
    stop_arg("network", "must be an adjacency matrix, a two-column edge list or an igraph graph.")
  }
  adjacency_of_matrix(network, nodes)
}

adjacency_of_matrix <- function(A, nodes) {
  if (is.matrix(A) && !is.numeric(A) && !is.logical(A)) stop_arg("network", "must be a numeric adjacency matrix.")
  A <- methods::as(methods::as(A, "CsparseMatrix"), "generalMatrix")
  A <- methods::as(A, "dMatrix")
  if (nrow(A) != ncol(A)) stop_arg("network", "must be a square adjacency matrix, not ", nrow(A), " x ", ncol(A), ".")
  if (nrow(A) == 0L) stop_arg("network", "must have at least one node.")
  if (anyNA(A@x) || any(!is.finite(A@x))) stop_arg("network", "must not contain NA or infinite values.")
  if (!Matrix::isSymmetric(A, tol = 1e-10)) stop_arg("network", "must be symmetric (an undirected network).")
  nm <- rownames(A)
  if (is.null(nm)) nm <- colnames(A)
  if (is.null(nm)) nm <- as.character(seq_len(nrow(A)))
  if (anyDuplicated(nm)) stop_arg("network", "must have distinct node names.")
  off <- A
  Matrix::diag(off) <- 0
  if (any(off@x < 0)) {
    # A graph Laplacian: non-positive off-diagonals and zero row sums.
    if (all(off@x <= 0) && all(abs(Matrix::rowSums(A)) <= 1e-8 * max(1, abs(A@x)))) {
      A <- -off
    } else {
      stop_arg("network", "must have non-negative edge weights.")
    }
  } else {
    A <- off
  }
  A <- Matrix::drop0(A)
  dimnames(A) <- list(nm, nm)
  if (!is.null(nodes)) {
    if (!setequal(nodes, nm)) stop_arg("nodes", "must be the node names of the adjacency matrix.")
    A <- A[nodes, nodes, drop = FALSE]
  }
  A
}

adjacency_of_edges <- function(edges, nodes) {
  edges <- as.data.frame(edges, stringsAsFactors = FALSE)
  if (!ncol(edges) %in% 2:3) stop_arg("network", "as an edge list must have two columns (and optionally a third of weights).")
  from <- edges[[1]]
  to <- edges[[2]]
  if (is.factor(from)) from <- as.character(from)
  if (is.factor(to)) to <- as.character(to)
  if (anyNA(from) || anyNA(to)) stop_arg("network", "must not contain NA node names in its edge list.")
  w <- if (ncol(edges) == 3L) edges[[3]] else rep(1, length(from))
  if (!is.numeric(w) || anyNA(w) || any(!is.finite(w))) stop_arg("network", "must have finite numeric edge weights in its third column.")
  if (any(w < 0)) stop_arg("network", "must have non-negative edge weights.")
  from <- as.character(from)
  to <- as.character(to)
  if (is.null(nodes)) {
    nodes <- unique(c(from, to))
    num <- suppressWarnings(as.numeric(nodes))
    nodes <- if (!anyNA(num)) nodes[order(num)] else sort(nodes)
  } else {
    bad <- setdiff(c(from, to), nodes)
    if (length(bad)) stop_arg("nodes", "must include every node of the edge list; missing: ", paste(utils::head(bad, 5L), collapse = ", "), ".")
  }
  n <- length(nodes)
  if (n == 0L) stop_arg("network", "must have at least one node.")
  i <- match(from, nodes)
  j <- match(to, nodes)
  keep <- i != j & w > 0
  A <- Matrix::sparseMatrix(i = i[keep], j = j[keep], x = w[keep], dims = c(n, n))
  A <- A + Matrix::t(A)
  dimnames(A) <- list(nodes, nodes)
  A
}

adjacency_of_igraph <- function(g, nodes) {
  if (!requireNamespace("igraph", quietly = TRUE)) {
    stop_arg("network", "is an igraph graph but the igraph package is not installed.")
  }
  if (igraph::is_directed(g)) stop_arg("network", "must be an undirected graph.")
  attr <- if ("weight" %in% igraph::edge_attr_names(g)) "weight" else NULL
  A <- igraph::as_adjacency_matrix(g, attr = attr, sparse = TRUE)
  if (is.null(rownames(A))) dimnames(A) <- rep(list(as.character(seq_len(nrow(A)))), 2L)
  adjacency_of_matrix(A, nodes)
}

# Connected component of every node (integers 1, 2, ...).
network_components <- function(L) {
  n <- nrow(L)
  A <- methods::as(L, "generalMatrix")
  A <- methods::as(A, "TsparseMatrix")
  keep <- A@i != A@j & A@x != 0
  i <- A@i[keep] + 1L
  j <- A@j[keep] + 1L
  comp <- seq_len(n)
  # Every node points to a smaller-numbered node of its component, or to
  # itself (a root). Each round hooks, over every edge between two trees,
  # the larger root under the smallest root it is linked to, then points
  # every node straight at its root; the rounds needed grow like the log of
  # the size, not like the diameter, so long paths and grids stay fast. The
  # roots end as the smallest node of each component.
  repeat {
    ri <- comp[i]
    rj <- comp[j]
    lo <- pmin(ri, rj)
    hi <- pmax(ri, rj)
    link <- lo < hi
    if (!any(link)) break
    lo <- lo[link]
    hi <- hi[link]
    o <- order(lo, decreasing = TRUE)   # the last assignment, the smallest root, wins
    comp[hi[o]] <- pmin(comp[hi[o]], lo[o])
    repeat {
      up <- comp[comp]
      if (identical(up, comp)) break
      comp <- up
    }
  }
  match(comp, unique(comp))
}
