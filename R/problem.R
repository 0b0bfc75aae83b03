# The fitting problem: the network, the observations and the node each one
# belongs to, and what follows from the network alone -- which nodes carry
# data, which unobserved nodes are linked to data ("hidden": their intercepts
# take part in the penalty) and which components hold no data at all
# ("orphans": they get the mean intercept of the observed nodes) -- and from
# the data: the levels that the responses leave unidentified, which the ridge
# holds.
#
#   L     the network's Laplacian (N x N, node names as dimnames)
#   node  for every observation the position of its node among the N nodes
#   fam   the family object, resp its coded response
new_problem <- function(L, node, fam, resp, X, offset, ridge) {
  N <- nrow(L)
  comp <- components_of(L)
  count <- tabulate(node, N)
  if (min(count) > 0L) {
    # every node observed: the positions are a compact sequence, nothing else
    observed <- seq_len(N)
    hidden <- orphan <- integer()
  } else {
    observed <- which(count > 0)
    reached <- (tabulate(comp[observed], max(comp)) > 0)[comp]
    hidden <- which(reached & count == 0)
    orphan <- which(!reached)
  }
  list(
    N = N, nodes = rownames(L), laplacian = L, comp = comp,
    node = node, count = count, observed = observed, hidden = hidden, orphan = orphan,
    one_per_node = max(count) <= 1L,
    X = X, resp = resp, offset = offset, fam = fam, nobs = length(node), p = ncol(X),
    ridge = ridge,
    # lambda > 0: the groups whose levels may be unidentified are the
    # components; at lambda = 0 (see with_free_ridge) every node alone
    ridge_path = ridge_vector(fam, resp, node, comp, ridge, N),
    # what the engines' calls on this problem may share (the sparse engine's
    # analysis of the network)
    cache = new.env(parent = emptyenv())
  )
}

# What a fit at lambda = 0 needs, added to the problem when the path has
# that value: its ridge, and the covariates that the then free node
# intercepts make unidentifiable.
with_free_ridge <- function(prob, lambda) {
  if (any(lambda == 0) && is.null(prob$ridge_free)) {
    prob$ridge_free <- ridge_vector(prob$fam, prob$resp, prob$node, seq_len(prob$N), prob$ridge,
                                    prob$N)
    prob$aliased_free <- aliased_covariates(prob$X, prob$node, prob$resp$weights)
  }
  prob
}

# The lambda-free ridge, one value per network node: `ridge` on the observed
# nodes of every group (connected component, or single node at lambda = 0)
# whose responses leave its level unidentified, and, where the family's
# likelihood does not see the common level of all intercepts (Cox), a unit
# anchor on one observed node, which fixes that level without changing
# anything the likelihood identifies (the fit is then recentred).
ridge_vector <- function(fam, resp, node, group_of_node, ridge, N) {
  penalty <- numeric(N)
  if (max(group_of_node) == 1L) {
    # one group (a connected network): nothing to renumber
    g <- rep.int(1L, length(node))
  } else {
    g <- match(group_of_node[node], unique(group_of_node[node]))
  }
  G <- max(g)
  bad <- fam$unidentified(resp, g, G)
  unidentified <- if (any(bad)) unique(node[bad[g]]) else integer()
  if (ridge > 0) penalty[unidentified] <- ridge
  engine <- penalty
  if (fam$common_level) {
    # anchor the first observed node of the largest identified group
    ok <- !bad[g] & resp$weights > 0
    if (!any(ok)) ok <- resp$weights > 0
    sizes <- tabulate(g[ok], G)
    anchor <- node[ok][match(which.max(sizes), g[ok])]
    engine[anchor] <- engine[anchor] + 1
  }
  list(engine = engine, penalty = penalty, unidentified = unidentified)
}

# Intercepts of all N nodes from those of the observed (and hidden) nodes:
# the hidden ones given (or, when `fill_hidden`, the penalty-minimising values
# given the observed ones), orphans the mean of the observed.
extend_to_network <- function(prob, alpha_obs, alpha_hidden = NULL) {
  alpha_obs <- as.matrix(alpha_obs)
  out <- matrix(NA_real_, prob$N, ncol(alpha_obs), dimnames = list(prob$nodes, NULL))
  out[prob$observed, ] <- alpha_obs
  if (length(prob$hidden)) {
    out[prob$hidden, ] <- if (is.null(alpha_hidden)) harmonic_extension(prob, alpha_obs)
                          else alpha_hidden
  }
  if (length(prob$orphan)) {
    out[prob$orphan, ] <- rep(colMeans(alpha_obs), each = length(prob$orphan))
  }
  out
}

# Penalty-minimising intercepts of the hidden nodes given those of the
# observed nodes: L_hh a_h = -L_ho a_o, one sparse solve for all columns.
harmonic_extension <- function(prob, alpha_obs) {
  L <- prob$laplacian
  h <- prob$hidden
  Lhh <- sub_laplacian(L, h)
  Lho <- laplacian_blocks(L, h, prob$observed)
  as.matrix(Matrix::solve(Lhh, -as.matrix(Lho %*% alpha_obs)))
}

# Starting intercepts of the Newton fits, one per network node: each
# observed node the weighted mean of its observations' starting linear
# predictors (as glm starts), the other nodes their overall mean.
start_intercepts <- function(prob) {
  eta <- prob$fam$start(prob$resp, prob$offset)
  w <- prob$resp$weights
  we <- w * eta
  rm(eta)
  node_sum <- node_summer(prob$node, prob$N, prob$one_per_node)
  sw <- node_sum(w)
  a <- node_sum(we) / sw
  if (!(min(sw) > 0)) {
    a[!(sw > 0)] <- if (sum(w) > 0) sum(we) / sum(w) else 0
  }
  a
}
